#include "TransportManager/QVService/QVClientProxy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "TMShared/TMSessionProtocol.h"
#include "TransportManager/dll/manager/ESATransportManager.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/UXMLDocument.h"
#include "shared/netsocket.h"

namespace {

// The first entry of the device list when there is any device.
constexpr const char* kDeviceListLead = "000000000000";

// A send that stopped at its time limit may report no error, or only that
// the connection had no room: either way the client got part of the push,
// which is not a success.
int WholeOrTimedOut(uint64_t sent, uint64_t expected, int error)
{
    if (sent < expected && (error == 0 || error == EAGAIN || error == EWOULDBLOCK))
        return ETIMEDOUT;
    return error;
}

}  // namespace

// ---------------------------------------------------------------- broadcast thread

QVClientProxy::QVClientBroadcastThread::~QVClientBroadcastThread()
{
    UThread::StUnkillable unkillable;
    EndThread(0);
}

bool QVClientProxy::QVClientBroadcastThread::Start(unsigned milliseconds)
{
    mLastDeviceList.reset();
    return UThread::Start(milliseconds, kThreadName, true);
}

unsigned QVClientProxy::QVClientBroadcastThread::HandleTimeoutEvent()
{
    if (!mProxy.IsDead() && mProxy.ClientHasLeft()) {
        UTrace::TraceSimple("QVClientProxy::QVClientBroadcastThread - The client closed its connection");
        mProxy.Die();
    }
    // The whole queue, priority entries first; an error of one push does not
    // keep the others back. Once the client is gone the rest is only
    // dropped.
    while (std::unique_ptr<ESANotification> entry = mProxy.GetNextESAUpdate()) {
        if (mProxy.IsDead())
            continue;
        const bool pushed = entry->mUpdateType == TMSessionHeader::kUpdateStatus ||
                            entry->mUpdateType == TMSessionHeader::kUpdatePriority;
        if (pushed && !entry->mXML.empty())
            mProxy.RebroadcastUpdate(entry->mUpdateType, entry->mXML);
    }

    if (!mProxy.IsDead()) {
        const int64_t now = mProxy.Now();
        if (now != -1 && (!mLastDeviceList || now - *mLastDeviceList > mProxy.mOptions.timing.deviceListSeconds)) {
            mProxy.SendDeviceListUpdate();
            mLastDeviceList = now;
        }
    }
    return mProxy.IsDead() ? kExitThread : mProxy.mOptions.timing.nextTick;
}

// ---------------------------------------------------------------- proxy

QVClientProxy::QVClientProxy(std::unique_ptr<NetSocket> client) : QVClientProxy(std::move(client), Options()) {}

QVClientProxy::QVClientProxy(std::unique_ptr<NetSocket> client, Options options)
    : QSvcClient(options.clock, options.timing.inactivitySeconds), mOptions(std::move(options)),
      mSocket(std::move(client))
{
    if (!mSocket)
        return;
    UTrace::TraceSimple("QVClientProxy::QVClientProxy - Starting QVClientBroadcastThread");
    mBroadcastThread = std::make_unique<QVClientBroadcastThread>(*this);
    if (!mBroadcastThread->Start(mOptions.timing.firstTick))
        UTrace::TraceError("QVClientProxy::QVClientProxy - Could not start the QVClientBroadcastThread");
}

QVClientProxy::~QVClientProxy()
{
    UThread::StUnkillable unkillable;
    StTraceFunction trace("QVClientProxy::~QVClientProxy");
    // Nothing is pushed any more, and a push that waits for a client that
    // reads nothing ends at once rather than at its time limit.
    mDead.store(true);
    if (mSocket)
        mSocket->Shutdown(SHUT_RDWR);
    if (mBroadcastThread) {
        mBroadcastThread->EndThread(mOptions.timing.endWait);
        mBroadcastThread.reset();
    }
    {
        UThread::Locker lock(mQueueLock);
        mQueue.clear();
    }
    mSocket.reset();
}

QVClientProxyFactory QVClientProxy::Factory() { return Factory(Options()); }

QVClientProxyFactory QVClientProxy::Factory(Options options)
{
    return [options](std::unique_ptr<NetSocket> client) -> std::unique_ptr<QVServiceClientProxy> {
        return std::make_unique<QVClientProxy>(std::move(client), options);
    };
}

bool QVClientProxy::IsAlive()
{
    if (mDead.load())
        return false;
    return QSvcClient::IsAlive();
}

void QVClientProxy::ESAUpdated(const std::string& esaID, const TM::StatusDocument& document, bool force)
{
    if (!IsAlive())
        return;
    auto entry = std::make_unique<ESANotification>();
    entry->mESAID = esaID;
    entry->mXML = document.Text();
    entry->mUpdateType = force ? TMSessionHeader::kUpdatePriority : TMSessionHeader::kUpdateStatus;
    entry->mKind = ESANotification::kStatus;

    UThread::Locker lock(mQueueLock);
    auto found = std::find_if(mQueue.begin(), mQueue.end(), [&](const std::unique_ptr<ESANotification>& queued) {
        return queued->mKind == ESANotification::kStatus && queued->mESAID == esaID;
    });
    if (found == mQueue.end()) {
        mQueue.push_back(std::move(entry));
    } else if (force) {
        // A forced status overtakes everything queued.
        mQueue.erase(found);
        mQueue.insert(mQueue.begin(), std::move(entry));
    } else {
        // The newer status takes the older one's place; a forced one that
        // is still waiting loses its priority.
        *found = std::move(entry);
    }
}

void QVClientProxy::ESARemoved(const std::string& esaID, const std::string& xml)
{
    StTraceFunction trace("QVClientProxy::ESARemoved(%s)", esaID.c_str());
    auto entry = std::make_unique<ESANotification>();
    entry->mESAID = esaID;
    entry->mXML = xml;
    entry->mUpdateType = TMSessionHeader::kUpdateStatus;
    entry->mKind = ESANotification::kRemoval;
    Append(std::move(entry));
}

void QVClientProxy::ESATMSpecificInfoSent(const std::wstring& id, const std::wstring& xml)
{
    StTraceFunction trace(L"QVClientProxy::ESATMSpecificInfoSent(%ls)", id.c_str());
    auto entry = std::make_unique<ESANotification>();
    entry->mESAID = toNarrowString(id);
    entry->mXML = toNarrowString(xml);
    entry->mUpdateType = TMSessionHeader::kUpdatePriority;
    entry->mKind = ESANotification::kNotice;
    Append(std::move(entry));
}

void QVClientProxy::Append(std::unique_ptr<ESANotification> entry)
{
    if (!IsAlive())
        return;
    UThread::Locker lock(mQueueLock);
    mQueue.push_back(std::move(entry));
}

std::unique_ptr<ESANotification> QVClientProxy::GetNextESAUpdate()
{
    Touch();
    UThread::Locker lock(mQueueLock);
    if (mQueue.empty())
        return nullptr;
    auto next = std::find_if(mQueue.begin(), mQueue.end(), [](const std::unique_ptr<ESANotification>& queued) {
        return queued->mUpdateType == TMSessionHeader::kUpdatePriority;
    });
    if (next == mQueue.end())
        next = mQueue.begin();
    std::unique_ptr<ESANotification> taken = std::move(*next);
    mQueue.erase(next);
    return taken;
}

void QVClientProxy::Die()
{
    mDead.store(true);
    if (mSocket)
        mSocket->Shutdown(SHUT_RDWR);
}

bool QVClientProxy::ClientHasLeft()
{
    if (!mSocket)
        return false;
    // At most this much is dropped a tick: a client that sends more only
    // fills its connection and waits.
    char dropped[1024];
    int error = 0;
    mSocket->RecvWithTimeoutMilliseconds(dropped, sizeof dropped, false, 0, &error);
    return error != 0 && error != ETIMEDOUT && error != EAGAIN && error != EWOULDBLOCK && error != EINTR;
}

size_t QVClientProxy::GetQueueLength()
{
    UThread::Locker lock(mQueueLock);
    return mQueue.size();
}

int QVClientProxy::RebroadcastUpdate(uint8_t updateType, const std::string& text)
{
    // The document as far as its first NUL, then one NUL, which the length
    // counts.
    const size_t length = ::strnlen(text.c_str(), text.size());
    TMSessionHeader header(TMSessionHeader::kOpcodePush, TMSessionHeader::kVersion);
    header.UpdateType(updateType);
    header.DataLength(static_cast<uint32_t>(length + 1));

    const int seconds = mOptions.timing.sendSeconds;
    int error = 0;
    const uint64_t headerSent = header.Send(mSocket.get(), false, seconds, &error);
    if (mSocket)
        error = WholeOrTimedOut(headerSent, TMSessionHeader::kWireSize, error);
    if (error == 0) {
        if (!mSocket) {
            UTrace::TraceError("QVClientProxy::RebroadcastUpdate - Error sending to client. socket is not there");
            Die();
            return EINTR;
        }
        const uint64_t sent = mSocket->Send(text.c_str(), length + 1, false, seconds, &error);
        error = WholeOrTimedOut(sent, length + 1, error);
    }

    switch (error) {
    case 0:
        return 0;
    case EINTR:
    case EPIPE:
    case ECONNRESET:
        UTrace::TraceError("QVClientProxy::RebroadcastUpdate - Error sending to client.  Client died");
        Die();
        return error;
    default:
        UTrace::TraceError("QVClientProxy::RebroadcastUpdate - Error sending to client.  Error = %d", error);
        // Once part of a push went out, the client would take the next
        // header for the rest of this document and misread every push after
        // it: the subscription ends, and the client subscribes again.
        if (headerSent > 0)
            Die();
        return error;
    }
}

void QVClientProxy::SendDeviceListUpdate()
{
    UXMLDocument document;
    if (!document.CreateEmptyDoc(nullptr, "ESATMDevices")) {
        UTrace::TraceError("QVClientProxy::SendDeviceListUpdate - Could not create empty XML document");
        return;
    }
    std::vector<std::wstring> ids;
    getESAIDs(ids);
    if (!ids.empty()) {
        UXMLNode child;
        document.mRoot.InsertChild("mESAID", child);
        child.SetNodeText(kDeviceListLead);
        for (const std::wstring& id : ids) {
            document.mRoot.InsertChild("mESAID", child);
            child.SetNodeText(toNarrowString(id).c_str());
        }
    }
    std::string xml;
    if (!document.GetXML(xml)) {
        UTrace::TraceError("QVClientProxy::SendDeviceListUpdate - Could not create empty XML document");
        return;
    }
    RebroadcastUpdate(TMSessionHeader::kUpdateDeviceList, xml);
}
