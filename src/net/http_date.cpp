/*
 * Writes and reads HTTP dates at whole-second precision. Reading tries three fixed layouts in
 * turn, each with a fresh DateReader that consumes the text from the front. The pieces land in a
 * DateParts, and toTime checks their ranges before making a time. A reader is not rewound after a
 * mismatch, so a failed layout is abandoned and the next one starts from the original text.
 */
#include "net/http_date.h"

#include <array>
#include <cstdio>

#include "net/http_text.h"

namespace quorvel::net {

namespace chr = std::chrono;

namespace {

// Sunday comes first because weekday::c_encoding counts from 0 at Sunday, and formatHttpDate
// indexes the table with it.
constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads the date forms piece by piece. A space in the expected text matches a run of
// one or more spaces, so "Nov  6" and "Nov 6" both read.
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}

  bool done() const { return s_.empty(); }

  bool literal(std::string_view text) {
    while (!text.empty()) {
      if (text.front() == ' ') {
        // At least one space must be present; after that both runs are skipped whole, whatever
        // their lengths.
        if (s_.empty() || s_.front() != ' ') return false;
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        while (!s_.empty() && s_.front() == ' ') s_.remove_prefix(1);
        continue;
      }
      if (s_.empty() || s_.front() != text.front()) return false;
      s_.remove_prefix(1);
      text.remove_prefix(1);
    }
    return true;
  }

  // A number of minDigits..maxDigits digits.
  std::optional<int> number(std::size_t minDigits, std::size_t maxDigits) {
    // Stops at maxDigits even if more digits follow, and the next literal then fails: a two-digit
    // year read from "1994" takes "19" and finds "9" where a space is due. Callers ask for at most
    // four digits, so the value cannot overflow.
    std::size_t n = 0;
    int v = 0;
    while (n < maxDigits && n < s_.size() && isDigit(s_[n])) v = v * 10 + (s_[n++] - '0');
    if (n < minDigits) return std::nullopt;
    s_.remove_prefix(n);
    return v;
  }

  // The index of the name (compared without regard to case) that the text starts with.
  template <std::size_t N>
  std::optional<int> name(const std::array<std::string_view, N>& names) {
    // The result counts from 0, so callers add 1 for a month. Only a prefix is compared: "Sun"
    // also matches the start of "Sunday", and the literal after it rejects the rest.
    for (std::size_t i = 0; i < N; ++i) {
      std::string_view n = names[i];
      if (s_.size() < n.size()) continue;
      bool same = true;
      for (std::size_t k = 0; k < n.size() && same; ++k)
        same = lowerAscii(s_[k]) == lowerAscii(n[k]);
      if (same) {
        s_.remove_prefix(n.size());
        return static_cast<int>(i);
      }
    }
    return std::nullopt;
  }

  // A time-zone abbreviation ("GMT", "UTC", "PST"); read as UTC.
  bool zone() {
    // Counts the whole run of capitals, so a longer word is refused rather than cut to five
    // letters.
    std::size_t n = 0;
    while (n < s_.size() && s_[n] >= 'A' && s_[n] <= 'Z') ++n;
    if (n < 3 || n > 5) return false;
    s_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view s_;
};

struct DateParts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// The hour may have one digit, minutes and seconds need two. `d` is written only once all three
// have been read; their ranges are left to toTime.
bool readClock(DateReader& r, DateParts& d) {
  auto h = r.number(1, 2);
  if (!h || !r.literal(":")) return false;
  auto m = r.number(2, 2);
  if (!m || !r.literal(":")) return false;
  auto s = r.number(2, 2);
  if (!s) return false;
  d.hour = *h;
  d.minute = *m;
  d.second = *s;
  return true;
}

std::optional<chr::sys_seconds> toTime(const DateParts& d) {
  // A leap second written as 60 is refused, too.
  if (d.hour > 23 || d.minute > 59 || d.second > 59) return std::nullopt;
  chr::year_month_day ymd{chr::year(d.year), chr::month(static_cast<unsigned>(d.month)),
                          chr::day(static_cast<unsigned>(d.day))};
  // Rejects days the calendar lacks, such as 31 Apr, or 29 Feb outside a leap year.
  if (!ymd.ok()) return std::nullopt;
  return chr::sys_days(ymd) + chr::hours(d.hour) + chr::minutes(d.minute) + chr::seconds(d.second);
}

// "06 Nov 1994 " or "06-Nov-94 ": day, month name and year joined by `sep`, then a
// space. A two-digit year means 1969 to 2068.
bool readDayMonthYear(DateReader& r, std::string_view sep, std::size_t yearDigits, DateParts& d) {
  auto day = r.number(2, 2);
  if (!day || !r.literal(sep)) return false;
  auto mon = r.name(kMonths);
  if (!mon || !r.literal(sep)) return false;
  auto year = r.number(yearDigits, yearDigits);
  if (!year || !r.literal(" ")) return false;
  d.day = *day;
  d.month = *mon + 1;
  // With two digits, 94 gives 1994, 69 gives 1969 and 68 gives 2068.
  d.year = yearDigits == 2 ? (*year >= 69 ? 1900 + *year : 2000 + *year) : *year;
  return true;
}

std::optional<chr::sys_seconds> parseImfDate(std::string_view s) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  DateReader r(s);
  DateParts d;
  // The weekday has to be a known name, but its index is dropped, so it need not agree with the
  // date. done() refuses trailing text.
  if (!r.name(kShortDays) || !r.literal(", ") || !readDayMonthYear(r, " ", 4, d) ||
      !readClock(r, d) || !r.literal(" GMT") || !r.done())
    return std::nullopt;
  return toTime(d);
}

std::optional<chr::sys_seconds> parseRfc850Date(std::string_view s) {
  // Sunday, 06-Nov-94 08:49:37 GMT
  DateReader r(s);
  DateParts d;
  // Needs the full day name, so "Sun, 06-Nov-94" does not read.
  if (!r.name(kLongDays) || !r.literal(", ") || !readDayMonthYear(r, "-", 2, d) ||
      !readClock(r, d) || !r.literal(" ") || !r.zone() || !r.done())
    return std::nullopt;
  return toTime(d);
}

// Here the month precedes the day and the year comes last, so readDayMonthYear does not fit. The
// day may have one digit, padded with a space, and there is no zone.
std::optional<chr::sys_seconds> parseAsctimeDate(std::string_view s) {
  // Sun Nov  6 08:49:37 1994
  DateReader r(s);
  DateParts d;
  if (!r.name(kShortDays) || !r.literal(" ")) return std::nullopt;
  auto mon = r.name(kMonths);
  if (!mon || !r.literal(" ")) return std::nullopt;
  auto day = r.number(1, 2);
  if (!day || !r.literal(" ") || !readClock(r, d) || !r.literal(" ")) return std::nullopt;
  auto year = r.number(4, 4);
  if (!year || !r.done()) return std::nullopt;
  d.day = *day;
  d.month = *mon + 1;
  d.year = *year;
  return toTime(d);
}

}  // namespace

std::string formatHttpDate(chr::sys_seconds t) {
  // floor rounds down even before 1970, so one second before the epoch falls on 31 Dec 1969 with a
  // time of day of 23:59:59 instead of a negative one.
  auto dp = chr::floor<chr::days>(t);
  chr::year_month_day ymd{dp};
  chr::hh_mm_ss hms{t - dp};
  chr::weekday wd{dp};
  // The names come from the tables above, never from strftime's "%a" and "%b", which
  // follow the locale; integer conversions do not.
  char buf[64];
  // 784111777 seconds gives "Sun, 06 Nov 1994 08:49:37 GMT". Months count from 1 and the table
  // from 0, hence the subtraction.
  std::snprintf(buf, sizeof buf, "%.3s, %02u %.3s %04d %02d:%02d:%02d GMT",
                kShortDays[wd.c_encoding()].data(), unsigned(ymd.day()),
                kMonths[unsigned(ymd.month()) - 1].data(), int(ymd.year()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::optional<chr::sys_seconds> parseHttpDate(std::string_view s) {
  // The order does not change the result, as no text fits two layouts; the first is simply the
  // form that formatHttpDate writes. Text that fits none gives nullopt.
  if (auto t = parseImfDate(s)) return t;
  if (auto t = parseRfc850Date(s)) return t;
  return parseAsctimeDate(s);
}

}  // namespace quorvel::net
