/*
 * Keeps the message in a std::runtime_error member, whose text what() returns, and the path of the
 * file concerned beside it.
 */
#include "file_io_exception.h"

namespace vexa::proxy {

FileIoException::FileIoException(const std::string& message, const std::string& file_path)
    : file_path_(file_path), message_(message) {}

const char* FileIoException::what() const noexcept { return message_.what(); }

}  // namespace vexa::proxy
