/*
 * Defines the counter behind callback record ids and the record constructor, which moves the four
 * handlers in.
 */
#include "web_socket_server_interface.h"

namespace vexa::proxy {

std::atomic<int> WebSocketServer::Callback::callback_counter_{0};

// The atomic pre-increment gives the first record 1 and distinct ids when records are built on
// several threads.
WebSocketServer::Callback::Callback(MessageHandler on_message, ConnectHandler on_connect,
                                    DisconnectHandler on_disconnect, ErrorHandler on_error)
    : on_message(std::move(on_message)),
      on_connect(std::move(on_connect)),
      on_disconnect(std::move(on_disconnect)),
      on_error(std::move(on_error)),
      id(++callback_counter_) {}

}  // namespace vexa::proxy
