#include "common/utf8.h"

namespace vexa::service {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the well-formed sequence that starts at `lead` and the range its
// second byte must fall in (which rules out overlong forms, surrogates and
// values above U+10FFFF); 0 for a byte that cannot start a sequence.
struct LeadInfo {
  int length;
  unsigned char second_min;
  unsigned char second_max;
};

LeadInfo Classify(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const LeadInfo lead = Classify(static_cast<unsigned char>(text[i]));
    if (lead.length == 1) {
      out += text[i++];
      continue;
    }
    // Take as many bytes as continue the sequence; a sequence cut short is
    // replaced as one unit and the byte that broke it is looked at afresh.
    std::size_t taken = 1;
    while (lead.length > 0 && taken < static_cast<std::size_t>(lead.length) && i + taken < text.size()) {
      const auto byte = static_cast<unsigned char>(text[i + taken]);
      const unsigned char min = taken == 1 ? lead.second_min : 0x80;
      const unsigned char max = taken == 1 ? lead.second_max : 0xBF;
      if (byte < min || byte > max) {
        break;
      }
      ++taken;
    }
    if (lead.length > 0 && taken == static_cast<std::size_t>(lead.length)) {
      out.append(text.substr(i, taken));
    } else {
      out += kReplacement;
    }
    i += taken;
  }
  return out;
}

}  // namespace vexa::service
