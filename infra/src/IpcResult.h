#pragma once

// Result codes that the transport hands to its callers and listeners; the same numbers as the
// C API's kiv_err_t.
namespace kiv {
namespace ipcresult {
constexpr int Ok = 0;
constexpr int Failed = -1;
constexpr int InvalidParameter = -3;
constexpr int NoResources = -6;
constexpr int NoMemory = -7;
constexpr int ConnectionLost = -8;
constexpr int Timeout = -9;
constexpr int KivUnavailable = -10;
constexpr int PermissionDenied = -13;
constexpr int InvalidSequence = -19;
constexpr int SslFailed = -22;
} // namespace ipcresult
} // namespace kiv
