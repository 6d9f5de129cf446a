/*
 * Checks addresses that come from outside and holds the accepted ones until the page asks for
 * them. Reading is all or nothing: one bad inner address empties the whole result. The accepted
 * list sits in a single slot for the process, behind a mutex, and taking it empties the slot.
 */
#include "app/offer.h"

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <mutex>

namespace quorvel {

namespace {

std::mutex offerMutex;
std::vector<std::string> offered;

}  // namespace

bool isOfferableAddress(std::string_view text) {
  if (text.empty() || text.size() > kMaxOfferedAddress) return false;
  // An absolute URI has no fragment by its grammar, so an address with a "#" part is refused here.
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return false;
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return false;
  return parsed->has_authority() && !parsed->encoded_host().empty();
}

std::vector<std::string> readOfferAddress(std::string_view address, std::string& why) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) {
    why = "not an address";
    return {};
  }
  if (!boost::urls::grammar::ci_is_equal(parsed->scheme(), kOfferScheme)) {
    why = "not a quorvel: address";
    return {};
  }
  if (parsed->has_authority() || parsed->encoded_path() != "add") {
    why = "the path is not \"add\"";
    return {};
  }
  std::vector<std::string> urls;
  for (const auto& param : parsed->params()) {
    if (param.key != "url") continue;
    if (!param.has_value || !isOfferableAddress(param.value)) {
      why = "the address to add is not an http(s) address of at most 8192 bytes";
      return {};
    }
    // Tested before adding: the 100th address still fits, the 101st refuses them all.
    if (urls.size() == kMaxOfferedAddresses) {
      why = "more than 100 addresses";
      return {};
    }
    urls.push_back(param.value);
  }
  if (urls.empty()) why = "no address to add";
  return urls;
}

std::string shortForLog(std::string_view text) {
  constexpr std::size_t kKept = 60;
  std::size_t cut = text.size();
  // text[cut] is the first byte dropped. With a three-byte character at bytes 58 to 60, cut goes
  // from 60 back to 58, so no half character is kept.
  if (cut > kKept) {
    cut = kKept;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  }
  std::string out(text.substr(0, cut));
  // A line break or other control character would break the log's lines.
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return cut < text.size() ? out + "…" : out;
}

void setOfferedAddresses(std::vector<std::string> urls) {
  std::lock_guard lock(offerMutex);
  offered = std::move(urls);
}

std::vector<std::string> takeOfferedAddresses() {
  std::lock_guard lock(offerMutex);
  return std::exchange(offered, {});
}

}  // namespace quorvel
