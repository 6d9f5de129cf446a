// Addresses handed to the application from outside: "quorvel:add?url=ADDRESS", as the
// browser (or a bookmarklet) opens it. Such an address is only ever offered to the
// page, which fills its form with it; the user starts the download.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The scheme of the addresses the desktop hands over.
inline constexpr std::string_view kOfferScheme = "quorvel";
// The longest inner address taken, in bytes.
inline constexpr std::size_t kMaxOfferedAddress = 8192;
// The most addresses one offer carries.
inline constexpr std::size_t kMaxOfferedAddresses = 100;

// Whether `text` is an http or https address with a host, of at most kMaxOfferedAddress
// bytes.
bool isOfferableAddress(std::string_view text);

// Reads "quorvel:add?url=ADDRESS" (the `url` member may repeat): the inner addresses,
// decoded, in their order. Empty, with `why` set to a short reason, when the scheme is
// not quorvel, the path is not "add", there is no `url` member, or an inner address is
// not offerable.
std::vector<std::string> readOfferAddress(std::string_view address, std::string& why);

// At most the first 60 bytes of `text` (cut at a character's start), with "…" when cut:
// what a log line shows of an address from outside.
std::string shortForLog(std::string_view text);

// The addresses offered to the page and not yet taken by it; a later offer replaces an
// earlier one. Safe from any thread.
void setOfferedAddresses(std::vector<std::string> urls);
// The offered addresses, once: the offer is gone afterwards (empty when there is none).
std::vector<std::string> takeOfferedAddresses();

}  // namespace quorvel
