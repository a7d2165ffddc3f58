// The NAS unit's notify port: its status document and the frames it pushes.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "sim/detail/SimBytes.h"
#include "sim/SimNASUnit.h"

namespace sim {

namespace {

// Frame header: tag in bytes 0-7, type at 8, version at 9 and the payload length as a 32-bit field
// at 12.
constexpr size_t kHeaderSize = 16;
constexpr uint8_t kVersion = 1;
constexpr uint8_t kTypeStatus = 1;
constexpr uint8_t kTypeNoDocument = 2;
// Seconds each Send may take before it gives up.
constexpr int kSendSeconds = 5;
// How long the push loop listens before it looks at its queue again.
constexpr uint32_t kListenSlice = 20;

// Escapes only &, < and > in element text.
std::string Escape(const std::string& text)
{
    std::string escaped;
    for (char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

}  // namespace

// The elements start in this order and Text keeps it; Set on a new name appends at the end.
NASStatusDocument::NASStatusDocument(const std::string& unitID)
    : mElements{{"mSerial", unitID},
                {"mName", "SimNAS"},
                {"mVersion", "2.1.0"},
                {"MNASStatus", "6"},
                {"MNASConfigVersion", "1"},
                {"mSledName", "SimNAS"},
                {"mDiskPackID", "81985529216486895"},
                {"MNASMovraAppsShared", "0"},
                {"MNASFeatureTable", "0"},
                {"MNASEmailConfigEnabled", "0"}}
{
}

void NASStatusDocument::Set(const std::string& element, const std::string& text)
{
    // An existing element is replaced in place, keeping its position; only a name not yet present
    // is appended.
    for (auto& entry : mElements)
        if (entry.first == element) {
            entry.second = text;
            return;
        }
    mElements.emplace_back(element, text);
}

void NASStatusDocument::Remove(const std::string& element)
{
    // Removes every entry of that name; an absent name changes nothing.
    std::erase_if(mElements, [&](const auto& entry) { return entry.first == element; });
}

std::string NASStatusDocument::Get(const std::string& element) const
{
    // Returns the first match; an absent element and an empty one both give an empty string.
    for (const auto& entry : mElements)
        if (entry.first == element)
            return entry.second;
    return std::string();
}

std::string NASStatusDocument::Text() const
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ESATMUpdate>";
    // Element names are written as they stand; only the text is escaped.
    for (const auto& [element, value] : mElements)
        text += "<" + element + ">" + Escape(value) + "</" + element + ">";
    return text + "</ESATMUpdate>";
}

NotifyFrame NotifyFrame::Status() { return NotifyFrame(); }

// Carries the document as its payload; the type stays the one a default frame has.
NotifyFrame NotifyFrame::Document(const std::string& xml)
{
    NotifyFrame frame;
    frame.mPayload = std::vector<uint8_t>(xml.begin(), xml.end());
    return frame;
}

NotifyFrame NotifyFrame::NoDocument()
{
    NotifyFrame frame;
    frame.mType = kTypeNoDocument;
    // An engaged but empty payload, so PushFrame sends a header with length 0 instead of the
    // status document.
    frame.mPayload = std::vector<uint8_t>();
    return frame;
}

NotifyFrame NotifyFrame::Raw(const std::string& tag, uint8_t type, std::vector<uint8_t> payload)
{
    NotifyFrame frame;
    frame.mTag = tag;
    frame.mType = type;
    frame.mPayload = std::move(payload);
    return frame;
}

NotifyFrame NotifyFrame::Silence()
{
    NotifyFrame frame;
    frame.mKind = kSilence;
    return frame;
}

NotifyFrame NotifyFrame::Close()
{
    NotifyFrame frame;
    frame.mKind = kClose;
    return frame;
}

// The bytes after the 16-byte header; a record of the header alone, or cut short inside it, gives
// an empty string.
std::string NotifySent::Payload() const
{
    if (mBytes.size() <= kHeaderSize)
        return std::string();
    return std::string(mBytes.begin() + kHeaderSize, mBytes.end());
}

// ---------------------------------------------------------------------------
// Scripts and records

void SimNASUnit::SetStatusElement(const std::string& element, const std::string& text)
{
    std::lock_guard<std::mutex> lock(mLock);
    mStatus.Set(element, text);
}

void SimNASUnit::RemoveStatusElement(const std::string& element)
{
    std::lock_guard<std::mutex> lock(mLock);
    mStatus.Remove(element);
}

std::string SimNASUnit::StatusDocument() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mStatus.Text();
}

void SimNASUnit::SetNotifyPeriod(uint32_t milliseconds)
{
    std::lock_guard<std::mutex> lock(mLock);
    mNotifyPeriod = milliseconds;
}

void SimNASUnit::SetNotifyTag(const std::string& tag)
{
    std::lock_guard<std::mutex> lock(mLock);
    mNotifyTag = tag;
}

void SimNASUnit::QueueNotify(const NotifyFrame& frame)
{
    std::lock_guard<std::mutex> lock(mLock);
    mNotifyQueue.push_back(frame);
}

void SimNASUnit::ResumeNotify()
{
    std::lock_guard<std::mutex> lock(mLock);
    mNotifySilent = false;
}

std::vector<NotifySent> SimNASUnit::NotifyFrames() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mNotifySent;
}

// Woken by PushFrame's notify_all after each record is appended; false if the count isn't reached
// within the time.
bool SimNASUnit::WaitForNotifyFrames(size_t count, unsigned milliseconds) const
{
    std::unique_lock<std::mutex> lock(mLock);
    return mRecorded.wait_for(lock, std::chrono::milliseconds(milliseconds),
                              [&] { return mNotifySent.size() >= count; });
}

std::vector<uint8_t> SimNASUnit::NotifyReceived() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mNotifyReceived;
}

// ---------------------------------------------------------------------------
// Pushing frames

void SimNASUnit::ServeNotify(NetSocket& socket, unsigned index)
{
    using Clock = std::chrono::steady_clock;
    // Empty until the first periodic push, so a connection gets a status frame at once unless
    // silenced.
    std::optional<Clock::time_point> lastPush;
    std::vector<uint8_t> incoming(4096);
    while (!mNotifyServer.Stopping()) {
        std::optional<NotifyFrame> queued;
        uint32_t period = 0;
        bool silent = false;
        std::string tag;
        {
            std::lock_guard<std::mutex> lock(mLock);
            // Takes at most one queued frame per pass, in queue order, under mLock together with
            // the period, silence flag and tag.
            if (!mNotifyQueue.empty()) {
                queued = mNotifyQueue.front();
                mNotifyQueue.erase(mNotifyQueue.begin());
            }
            period = mNotifyPeriod;
            silent = mNotifySilent;
            tag = mNotifyTag;
        }
        if (queued) {
            switch (queued->mKind) {
            case NotifyFrame::kClose:
                return;
            // Silence stops only the periodic status pushes, until ResumeNotify; queued frames
            // still go out.
            case NotifyFrame::kSilence: {
                std::lock_guard<std::mutex> lock(mLock);
                mNotifySilent = true;
                continue;
            }
            case NotifyFrame::kFrame:
                // A short or failed send ends the loop and so the serving of this connection.
                if (!PushFrame(socket, index, *queued))
                    return;
                continue;
            }
        }

        const auto now = Clock::now();
        // Example: period 1000 with the last push at t=0 makes the next one due at t=1000; a
        // period of 0 pushes on every pass.
        const auto due = lastPush ? *lastPush + std::chrono::milliseconds(period) : now;
        if (!silent && now >= due) {
            if (!PushFrame(socket, index, NotifyFrame::Status().Tag(tag)))
                return;
            lastPush = now;
            continue;
        }

        // Listen until the next push is due, a slice at a time, so that a
        // queued frame goes out at once and a closed connection ends the loop.
        uint32_t wait = kListenSlice;
        if (!silent) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
            // Waits the time left, clamped to 1..20 ms, while a silent connection waits a whole
            // slice; e.g. 7 ms left waits 7, 300 ms left waits 20 and loops.
            wait = static_cast<uint32_t>(std::clamp<long long>(left, 1, kListenSlice));
        }
        int error = 0;
        const uint64_t got = socket.RecvWithTimeoutMilliseconds(incoming.data(), incoming.size(), false,
                                                                static_cast<int>(wait), &error);
        // Bytes from the host are kept in mNotifyReceived; a zero count with ETIMEDOUT just means
        // nothing arrived in the slice.
        if (got) {
            std::lock_guard<std::mutex> lock(mLock);
            mNotifyReceived.insert(mNotifyReceived.end(), incoming.begin(), incoming.begin() + static_cast<long>(got));
        } else if (error != ETIMEDOUT) {
            return;  // the host closed the connection
        }
    }
}

bool SimNASUnit::PushFrame(NetSocket& socket, unsigned index, const NotifyFrame& frame)
{
    std::vector<uint8_t> payload;
    // An explicit payload, even an empty one, wins; otherwise a status-type frame carries the
    // current status document, read under mLock, and any other type has none.
    if (frame.mPayload) {
        payload = *frame.mPayload;
    } else if (frame.mType == kTypeStatus) {
        std::lock_guard<std::mutex> lock(mLock);
        const std::string text = mStatus.Text();
        payload.assign(text.begin(), text.end());
    }
    Bytes header(kHeaderSize);
    header.PutText(0, 8, frame.mTag);
    header.Put8(8, frame.mType);
    header.Put8(9, kVersion);
    // The length field holds mAnnounced when scripted, so it can differ from the bytes actually
    // sent.
    header.Put32(12, frame.mAnnounced.value_or(static_cast<uint32_t>(payload.size())));

    // The writes: header and payload at once, or the header alone and then
    // the payload in pieces with a pause between them.
    std::vector<std::vector<uint8_t>> writes;
    std::vector<uint8_t> first = header.Take();
    // Example: 10 payload bytes in 3 pieces go as the header, then 3, 3 and 4 bytes, each piece
    // being the rest divided by the pieces left. Pieces are capped at the payload size, and an
    // empty payload sends the header alone.
    if (frame.mPieces <= 1) {
        first.insert(first.end(), payload.begin(), payload.end());
        writes.push_back(std::move(first));
    } else {
        writes.push_back(std::move(first));
        const size_t pieces = std::min<size_t>(frame.mPieces, std::max<size_t>(payload.size(), 1));
        size_t offset = 0;
        for (size_t i = 0; i < pieces && offset < payload.size(); ++i) {
            const size_t size = (payload.size() - offset) / (pieces - i);
            writes.emplace_back(payload.begin() + static_cast<long>(offset),
                                payload.begin() + static_cast<long>(offset + size));
            offset += size;
        }
    }

    NotifySent sent;
    sent.mConnection = index;
    bool whole = true;
    // The pause comes only between writes, never before the first; the loop stops after the first
    // short write.
    for (size_t i = 0; i < writes.size() && whole; ++i) {
        if (i > 0)
            Pause(frame.mGap);
        int error = 0;
        const uint64_t count = socket.Send(writes[i].data(), writes[i].size(), true, kSendSeconds, &error);
        // Only the bytes actually sent are recorded, and mWhole is false if any write fell short.
        sent.mBytes.insert(sent.mBytes.end(), writes[i].begin(), writes[i].begin() + static_cast<long>(count));
        whole = count == writes[i].size();
    }
    sent.mWhole = whole;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Each frame is recorded, whole or not, before waiters are woken.
        mNotifySent.push_back(std::move(sent));
    }
    mRecorded.notify_all();
    return whole;
}

}  // namespace sim
