/*
 * Builds the message-queue link failure: the private base keeps the text that what() returns, and
 * code_ keeps the error number that Code() returns.
 */
#include "message_queue_exception.h"

namespace vexa::proxy {

MessageQueueException::MessageQueueException(int code, const std::string& message)
    : std::runtime_error(message), code_(code) {}

}  // namespace vexa::proxy
