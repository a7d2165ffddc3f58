#pragma once
// What every transfer of CHttpProcess and CFtpProcess is held to: the extra
// certificate authorities it trusts, how long it may take to connect, how
// slow it may get before it is given up, and how much of an answer it keeps.
//
// The foundation library reads no settings, so the layer that makes a
// request fills in the extra CA file from its setting; tests shorten the
// limits so that a stalled peer is left within a second or two.
#include <cstddef>
#include <string>

struct TransferOptions {
    // A PEM file of certificate authorities trusted besides the system's; empty
    // for none. Peers are always verified, name and chain.
    std::string extraCAFile;
    // Connecting, the TLS handshake included.
    long connectTimeoutMs = 30000;
    // A transfer that moves fewer than lowSpeedBytes per second for
    // lowSpeedSeconds seconds in a row (a stalled peer) is given up.
    long lowSpeedBytes = 1;
    long lowSpeedSeconds = 60;
    // The most of an answer that is kept (a response body, the response
    // headers, a downloaded file); a larger answer fails the transfer.
    size_t maxAnswerBytes = 16u << 20;
};
