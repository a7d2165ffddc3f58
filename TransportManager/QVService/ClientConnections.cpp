#include "TransportManager/QVService/ClientConnections.h"

#include <sys/socket.h>

#include "shared/UThread.h"
#include "shared/netsocket.h"

ClientConnections::ClientConnections(size_t limit, std::chrono::milliseconds admitWait)
    : mLimit(limit == 0 ? 1 : limit), mAdmitWait(admitWait)
{
}

void ClientConnections::CloseIdle(Entry& entry)
{
    if (!IsIdle(entry))
        return;
    entry.closed = true;
    --mOpen;
    // Wakes the connection's thread out of its read: it ends, and releases
    // its entry.
    entry.socket->Shutdown(SHUT_RDWR);
}

ClientConnections::Ticket ClientConnections::Admit(NetSocket* socket, bool& madeRoom)
{
    madeRoom = false;
    if (!socket)
        return kNoTicket;
    std::unique_lock<std::mutex> lock(mLock);
    if (mClosed)
        return kNoTicket;
    if (mOpen >= mLimit) {
        for (auto& [ticket, entry] : mEntries) {
            if (IsIdle(entry)) {
                CloseIdle(entry);
                madeRoom = true;
                break;
            }
        }
    }
    // A connection closed to make room leaves as soon as its thread wakes,
    // a busy one when its command has been answered. The accepting thread
    // waits here, and the connections that come meanwhile wait for it in the
    // listening socket's queue: once it was refused, and until a place comes
    // free, those behind it are refused at once rather than each after a
    // wait of its own.
    if (mOpen >= mLimit || mEntries.size() >= 2 * mLimit) {
        if (mRefused && Clock::now() - *mRefused < mAdmitWait)
            return kNoTicket;
        mChanged.wait_for(lock, mAdmitWait,
                          [&] { return mClosed || (mOpen < mLimit && mEntries.size() < 2 * mLimit); });
        if (mClosed || mOpen >= mLimit || mEntries.size() >= 2 * mLimit) {
            mRefused = Clock::now();
            return kNoTicket;
        }
    }
    const Ticket ticket = ++mLastTicket;
    mEntries.emplace(ticket, Entry{socket, kWithListener, false});
    ++mOpen;
    return ticket;
}

void ClientConnections::LeftListener(Ticket ticket)
{
    std::lock_guard<std::mutex> lock(mLock);
    auto found = mEntries.find(ticket);
    if (found == mEntries.end() || found->second.phase != kWithListener)
        return;
    found->second.phase = kReadingBody;
    mChanged.notify_all();
}

bool ClientConnections::HandingOver(Ticket ticket)
{
    std::lock_guard<std::mutex> lock(mLock);
    auto found = mEntries.find(ticket);
    if (found == mEntries.end() || found->second.closed || found->second.phase != kWithListener)
        return false;
    found->second.phase = kHandingOver;
    found->second.socket = nullptr;
    return true;
}

void ClientConnections::Serving(Ticket ticket)
{
    std::lock_guard<std::mutex> lock(mLock);
    auto found = mEntries.find(ticket);
    if (found != mEntries.end())
        found->second.phase = kServing;
}

void ClientConnections::Release(Ticket ticket)
{
    if (ticket == kNoTicket)
        return;
    std::lock_guard<std::mutex> lock(mLock);
    auto found = mEntries.find(ticket);
    if (found == mEntries.end())
        return;
    if (!found->second.closed)
        --mOpen;
    mEntries.erase(found);
    mRefused.reset();
    mChanged.notify_all();
}

void ClientConnections::Close()
{
    UThread::StUnkillable unkillable;
    std::unique_lock<std::mutex> lock(mLock);
    mClosed = true;
    mChanged.notify_all();
    for (auto& [ticket, entry] : mEntries)
        CloseIdle(entry);
    // A connection with the listener is reading its header (now closed, so
    // the read ends at once), or being dispatched or handed over to its
    // proxy, which takes no longer than making a client proxy.
    mChanged.wait(lock, [&] {
        for (const auto& [ticket, entry] : mEntries)
            if (entry.phase == kWithListener || entry.phase == kHandingOver)
                return false;
        return true;
    });
}

void ClientConnections::Open()
{
    std::lock_guard<std::mutex> lock(mLock);
    mClosed = false;
    mRefused.reset();
}

size_t ClientConnections::Count()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mOpen;
}
