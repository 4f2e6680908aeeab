#pragma once

#include <cstdint>

// Outcome of every proxy operation that reports one: 0 is success, every other
// value names exactly one failure. 1002 is not used.
namespace vexa::proxy::status {

inline constexpr std::int32_t kSuccess = 0;

// Tracker (Notarel).
inline constexpr std::int32_t kKillRequested = 1000;      // not an error: pass the Kill on
inline constexpr std::int32_t kInvalidMessage = 1001;     // unparsable, or wrong kind for the direction
inline constexpr std::int32_t kMissingHeader = 1003;      // a response without a header
inline constexpr std::int32_t kUntrackedResponse = 1004;  // no tracked request under the response's GUID
inline constexpr std::int32_t kUntrackedAck = 1005;       // no tracked response under the ack's GUID
inline constexpr std::int32_t kEmptyMessage = 1006;       // zero bytes
inline constexpr std::int32_t kMissingGuid = 1007;        // empty response GUID or ack response_guid
inline constexpr std::int32_t kIncomingCacheFull = 1008;  // request refused, client got a 503 envelope
inline constexpr std::int32_t kKillRepeated = 1009;       // a Kill after the one passed on: not passed on

// Message queue.
inline constexpr std::int32_t kQueueAlreadyStarted = 1100;
inline constexpr std::int32_t kQueueNotStarted = 1101;

// WebSocket server.
inline constexpr std::int32_t kWebSocketAlreadyStarted = 1200;
inline constexpr std::int32_t kWebSocketUnableToStart = 1201;
inline constexpr std::int32_t kWebSocketPortUnavailable = 1202;
inline constexpr std::int32_t kWebSocketNotStarted = 1203;
inline constexpr std::int32_t kWebSocketUnknownConnection = 1210;
inline constexpr std::int32_t kWebSocketNoClients = 1211;

}  // namespace vexa::proxy::status
