#include "uri.h"

namespace vexa::proxy {

std::string Uri::ToString() const {
  if (host.empty()) {
    return {};
  }
  std::string text = protocol + "://" + host + ":" + std::to_string(port);
  if (!path.empty()) {
    text += "/" + path;
  }
  return text;
}

}  // namespace vexa::proxy
