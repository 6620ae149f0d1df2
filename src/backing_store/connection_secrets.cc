#include "backing_store/connection_secrets.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace ombrix_encrypted_index::internal::backing_store {

namespace {

constexpr std::string_view kMask = "***";
// A URI inside a value inside a URI ... is followed this deep, no deeper.
constexpr int kMaxNesting = 4;

// How a library reads a secret: a libpq setting's value, a URI parameter's value, or the
// secret of a URI's user part.
enum class SecretKind { kSettingValue, kUriParameter, kUriUserSecret };

// Where a secret lies in the connection string, and the forms besides its text as written
// that a library's message may quote it in.
struct SecretSpan {
  size_t begin;
  size_t end;
  std::vector<std::string> forms;
};

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Every setting whose name ends in "password", in any case: "password", "sslpassword",
// and whatever a driver adds later under such a name.
bool IsPasswordKey(std::string_view key) {
  constexpr std::string_view kSuffix = "password";
  if (key.size() < kSuffix.size()) return false;
  const std::string_view tail = key.substr(key.size() - kSuffix.size());
  for (size_t i = 0; i < kSuffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(tail[i])) != kSuffix[i]) return false;
  }
  return true;
}

// libpq's own test: nothing before the scheme, not even a blank, and case as written.
bool IsLibpqUri(std::string_view text) {
  return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A value as a library reads it, and for each of its characters the bytes of the whole
// connection string it was written as, so that what is found in the value can be masked
// where it was written.
struct DecodedValue {
  std::string text;
  std::vector<size_t> from;  // first written byte of text[i]
  std::vector<size_t> to;    // one past its last

  void Add(char c, size_t written_begin, size_t written_end) {
    text += c;
    from.push_back(written_begin);
    to.push_back(written_end);
  }
};

// "%70assword" is "password" to libpq. A '%' without two hex digits stays as it is.
// `at` is the position of `text` in the whole connection string.
DecodedValue PercentDecodedAt(std::string_view text, size_t at) {
  DecodedValue out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
        HexDigit(text[i + 2]) >= 0) {
      const int byte = HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]);
      out.Add(static_cast<char>(byte), at + i, at + i + 3);
      i += 2;
    } else {
      out.Add(text[i], at + i, at + i + 1);
    }
  }
  return out;
}

std::string PercentDecoded(std::string_view text) { return PercentDecodedAt(text, 0).text; }

// A libpq value as libpq reads it: the opening quote and the closing one dropped, each
// backslash taking the next character literally.
DecodedValue UnescapedAt(std::string_view value, size_t at) {
  DecodedValue out;
  const bool quoted = !value.empty() && value.front() == '\'';
  for (size_t i = quoted ? 1 : 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      out.Add(value[i + 1], at + i, at + i + 2);
      ++i;
    } else if (quoted && value[i] == '\'') {
      break;
    } else {
      out.Add(value[i], at + i, at + i + 1);
    }
  }
  return out;
}

std::string Unescaped(std::string_view value) { return UnescapedAt(value, 0).text; }

// End of a libpq value starting at `at`: a quoted value runs to its closing quote, a
// plain one to the next blank; a backslash takes the next character along in both.
size_t LibpqValueEnd(std::string_view text, size_t at) {
  const bool quoted = at < text.size() && text[at] == '\'';
  size_t i = quoted ? at + 1 : at;
  while (i < text.size() && (quoted ? text[i] != '\'' : !IsBlank(text[i]))) {
    i += text[i] == '\\' ? 2 : 1;
  }
  if (quoted && i < text.size()) ++i;  // the closing quote
  return std::min(i, text.size());
}

// A URI's secret is also shown split where a parser reading the URI differently splits
// it: at an unencoded '@', '/', '?' or ':'.
void AddPieces(std::string_view secret, std::vector<std::string>& out) {
  size_t start = 0;
  while (start <= secret.size()) {
    const size_t end = std::min(secret.find_first_of("@/?:", start), secret.size());
    const bool whole = start == 0 && end == secret.size();  // added already
    if (end > start && !whole) out.emplace_back(secret.substr(start, end - start));
    start = end + 1;
  }
}

// The secret written as `raw` at `begin`, with the forms a library reads it in.
SecretSpan Span(size_t begin, std::string_view raw, SecretKind kind) {
  SecretSpan span{begin, begin + raw.size(), {}};
  switch (kind) {
    case SecretKind::kSettingValue:
      span.forms.push_back(Unescaped(raw));
      break;
    case SecretKind::kUriParameter:
      span.forms.push_back(PercentDecoded(raw));
      break;
    case SecretKind::kUriUserSecret: {
      const std::string decoded = PercentDecoded(raw);
      span.forms.push_back(decoded);
      AddPieces(raw, span.forms);
      AddPieces(decoded, span.forms);
      break;
    }
  }
  return span;
}

void UriSpans(std::string_view uri, size_t at, int depth, std::vector<SecretSpan>& spans);
void SettingSpans(std::string_view text, int depth, std::vector<SecretSpan>& spans);

// A value that holds a URI of its own (a quoted dbname, a query parameter) can carry
// a secret too, and a server's message may quote the value whole.
void NestedSpans(std::string_view value, size_t at, int depth, std::vector<SecretSpan>& spans) {
  if (depth < kMaxNesting && value.find("://") != std::string_view::npos) {
    UriSpans(value, at, depth + 1, spans);
  }
}

// A value libpq decodes before use (a quoted or escaped setting, a URI's parameter or
// database name) can hold a whole connection string put where one value goes, such as a
// dbname. libpq takes it as that one value, not as settings, and a server's message may
// quote it whole, passwords and all: they are masked where they were written.
void DecodedSettingSpans(const DecodedValue& value, int depth, std::vector<SecretSpan>& spans) {
  if (depth >= kMaxNesting || value.text.empty()) return;
  std::vector<SecretSpan> inner;
  SettingSpans(value.text, depth + 1, inner);
  for (SecretSpan& found : inner) {
    // An empty secret is masked where it would begin.
    const size_t begin =
        found.begin < value.from.size() ? value.from[found.begin] : value.to.back();
    const size_t end = found.end > found.begin ? value.to[found.end - 1] : begin;
    SecretSpan written{begin, end, {value.text.substr(found.begin, found.end - found.begin)}};
    written.forms.insert(written.forms.end(), found.forms.begin(), found.forms.end());
    spans.push_back(std::move(written));
  }
}

// "scheme://user:secret@host/db?sslpassword=secret": the secret of the user part and the
// value of every password parameter. `at` is the URI's position in the whole text.
void UriSpans(std::string_view uri, size_t at, int depth, std::vector<SecretSpan>& spans) {
  constexpr size_t kNone = std::string_view::npos;
  const size_t authority = uri.find("://") + 3;
  const size_t query = uri.find('?', authority);
  // The user part ends at the last '@' of the authority. An unencoded '/' or '?' in the
  // secret ends the authority early, so the search widens to the query and then to the
  // whole text: masking too much beats logging a secret.
  size_t user_end = kNone;
  for (size_t limit : {uri.find_first_of("/?", authority), query, kNone}) {
    const size_t found = uri.rfind('@', limit);
    if (found != kNone && found >= authority) {
      user_end = found;
      break;
    }
  }
  size_t rest = authority;
  if (user_end != kNone) {
    const size_t colon = uri.find(':', authority);
    if (colon < user_end) {
      spans.push_back(Span(at + colon + 1, uri.substr(colon + 1, user_end - colon - 1),
                           SecretKind::kUriUserSecret));
    }
    rest = user_end + 1;
  }
  const size_t params = uri.find('?', rest);
  const size_t path = uri.find('/', rest);
  if (path < params) {
    const std::string_view dbname =
        uri.substr(path + 1, params == kNone ? kNone : params - path - 1);
    DecodedSettingSpans(PercentDecodedAt(dbname, at + path + 1), depth, spans);
  }
  if (params == kNone) return;
  for (size_t pos = params + 1; pos < uri.size();) {
    const size_t end = std::min(uri.find('&', pos), uri.size());
    const size_t equals = uri.find('=', pos);
    if (equals < end) {
      const std::string_view value = uri.substr(equals + 1, end - equals - 1);
      if (IsPasswordKey(PercentDecoded(uri.substr(pos, equals - pos)))) {
        spans.push_back(Span(at + equals + 1, value, SecretKind::kUriParameter));
      } else {
        NestedSpans(value, at + equals + 1, depth, spans);
        DecodedSettingSpans(PercentDecodedAt(value, at + equals + 1), depth, spans);
      }
    }
    pos = end + 1;
  }
}

// Settings of the libpq form ("key = value", blank-separated, values quoted or
// backslash-escaped) and of the Redis form ("key:value", comma-separated).
void SettingSpans(std::string_view text, int depth, std::vector<SecretSpan>& spans) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (IsBlank(text[pos]) || text[pos] == ',') {
      ++pos;
      continue;
    }
    const size_t key_start = pos;
    while (pos < text.size() && !IsBlank(text[pos]) && text[pos] != '=' && text[pos] != ':' &&
           text[pos] != ',') {
      ++pos;
    }
    if (text.substr(pos).starts_with("://")) {
      // A URI where a setting should be (libpq refuses it and quotes it in its message).
      size_t token_end = pos;
      while (token_end < text.size() && !IsBlank(text[token_end])) ++token_end;
      UriSpans(text.substr(key_start, token_end - key_start), key_start, depth + 1, spans);
      pos = token_end;
      continue;
    }
    const std::string_view key = text.substr(key_start, pos - key_start);
    size_t value = pos;
    while (value < text.size() && text[value] == ' ') ++value;
    if (value >= text.size() || (text[value] != '=' && text[value] != ':')) continue;
    const bool libpq = text[value++] == '=';
    if (libpq) {
      while (value < text.size() && IsBlank(text[value])) ++value;
    }
    const size_t value_end =
        libpq ? LibpqValueEnd(text, value) : std::min(text.find(',', value), text.size());
    const std::string_view written = text.substr(value, value_end - value);
    if (IsPasswordKey(key)) {
      spans.push_back(Span(value, written, SecretKind::kSettingValue));
    } else {
      NestedSpans(written, value, depth, spans);
      // A plain value is one blank-free token meaning itself ("user=password=x" names a
      // user); only quotes or escapes let a value carry settings of its own.
      if (libpq && (written.starts_with('\'') || written.find('\\') != std::string_view::npos)) {
        DecodedSettingSpans(UnescapedAt(written, value), depth, spans);
      }
    }
    pos = value_end;
  }
}

std::vector<SecretSpan> SecretSpans(std::string_view text) {
  std::vector<SecretSpan> spans;
  if (IsLibpqUri(text)) {
    UriSpans(text, 0, 0, spans);
  } else {
    SettingSpans(text, 0, spans);
  }
  std::sort(spans.begin(), spans.end(),
            [](const SecretSpan& a, const SecretSpan& b) { return a.begin < b.begin; });
  return spans;
}

}  // namespace

std::string MaskConnectionString(const std::string& connection_string) {
  std::string out;
  size_t copied = 0;
  for (const SecretSpan& span : SecretSpans(connection_string)) {
    if (span.begin < copied) {  // overlaps a secret already masked: widen that one
      copied = std::max(copied, span.end);
      continue;
    }
    out.append(connection_string, copied, span.begin - copied);
    out += kMask;
    copied = span.end;
  }
  out.append(connection_string, copied, std::string::npos);
  return out;
}

std::vector<std::string> ConnectionSecrets(const std::string& connection_string) {
  std::vector<std::string> secrets;
  for (SecretSpan& span : SecretSpans(connection_string)) {
    secrets.emplace_back(connection_string, span.begin, span.end - span.begin);
    for (std::string& form : span.forms) secrets.push_back(std::move(form));
  }
  std::erase(secrets, std::string());
  std::sort(secrets.begin(), secrets.end());
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  return secrets;
}

std::string MaskSecrets(const std::string& message, const std::vector<std::string>& secrets) {
  // A library quotes a value between delimiters; a short piece of a secret inside a word
  // ("ss" in "address") is no quotation of it.
  const auto is_word = [&](size_t i) {
    return std::isalnum(static_cast<unsigned char>(message[i])) != 0;
  };
  std::vector<bool> hidden(message.size(), false);
  bool any = false;
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = message.find(secret); at != std::string::npos; at = message.find(secret, at + 1)) {
      const size_t end = at + secret.size();
      if ((at > 0 && is_word(at - 1)) || (end < message.size() && is_word(end))) continue;
      std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(at),
                hidden.begin() + static_cast<std::ptrdiff_t>(end), true);
      any = true;
    }
  }
  if (!any) return message;
  std::string out;
  for (size_t i = 0; i < message.size(); ++i) {
    if (!hidden[i]) {
      out += message[i];
    } else if (i == 0 || !hidden[i - 1]) {
      out += kMask;
    }
  }
  return out;
}

}  // namespace ombrix_encrypted_index::internal::backing_store
