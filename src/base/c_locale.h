// Texts of the protocol and the log never follow the process locale. Showing a window
// lets GTK set it from the environment, and then the C library's "%a", "%b", "%.1f"
// and system error texts would read "Mi", "Dez", "1,5" and "Datei oder Verzeichnis
// nicht gefunden" under LANG=de_DE.UTF-8. These give the "C" locale's forms instead.
//
// Header-only, so that the modules loaded at run time (which link nothing of the
// application) can use it too.
#pragma once

#include <locale.h>
#include <string.h>

#include <ctime>
#include <string>
#include <system_error>

namespace quorvel {

// The "C" locale, made once and never changed.
inline locale_t cLocale() {
  static const locale_t loc = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// The system's text for an errno value as the "C" locale words it ("No such file or
// directory").
inline std::string systemErrorText(int err) {
  const locale_t loc = cLocale();
  return loc ? ::strerror_l(err, loc) : ::strerror(err);
}

// The text of an error code: for the system's and the generic categories the "C"
// locale's (systemErrorText), for any other category its own.
inline std::string errorCodeText(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return systemErrorText(ec.value());
  }
  return ec.message();
}

// strftime in the "C" locale; "" when the text would not fit 64 bytes.
inline std::string formatTimeC(const char* format, const std::tm& tm) {
  char buf[64];
  const locale_t loc = cLocale();
  const std::size_t n = loc ? ::strftime_l(buf, sizeof buf, format, &tm, loc)
                            : std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// While it lives, the calling thread uses the "C" locale for everything that follows
// the locale, also texts that have no "_l" form (dlerror).
class CLocaleScope {
 public:
  CLocaleScope() : previous_(cLocale() ? ::uselocale(cLocale()) : static_cast<locale_t>(0)) {}
  ~CLocaleScope() {
    if (previous_) ::uselocale(previous_);
  }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  locale_t previous_;
};

}  // namespace quorvel
