#include "common/url/url.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "common/url/encoding.h"
#include "common/url/host.h"

namespace tovra::url {
namespace {

using detail::append_encoded;

constexpr int kEof = -1;

enum class State {
  scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
  relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host,
  port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment
};

// A set of bytes to stop at; std::string::find_first_of asks memchr once per
// byte of the text, which is slow on URLs of hundreds of bytes.
class ByteSet {
 public:
  constexpr explicit ByteSet(std::string_view bytes) {
    for (const char c : bytes) member_[static_cast<unsigned char>(c)] = true;
  }
  // The first index from `from` on whose byte is in the set, or the size.
  std::size_t find_in(std::string_view s, std::size_t from) const {
    while (from < s.size() && !member_[static_cast<unsigned char>(s[from])]) ++from;
    return from;
  }

 private:
  bool member_[256] = {};
};

constexpr ByteSet kOpaquePathStops("?# ");
constexpr ByteSet kQueryStops("#");
constexpr ByteSet kNoStops("");
constexpr ByteSet kAuthorityStops("@/?#");
constexpr ByteSet kSpecialAuthorityStops("@/?#\\");
constexpr ByteSet kPathStops("/?#");
constexpr ByteSet kHostStops(":[]/?#");
constexpr ByteSet kSpecialHostStops(":[]/?#\\");
constexpr ByteSet kSpecialPathStops("/?#\\");

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char to_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(static_cast<unsigned char>(a[i])) != to_lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char third = s[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignore_case(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
         equals_ignore_case(s, "%2e%2e");
}

// The URL while it is being parsed: the path as a list of segments.
struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> written_port;
  std::vector<std::string> path;
  std::optional<std::string> opaque_path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const { return is_special_scheme(scheme); }

  void shorten_path() {
    if (scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }
};

Record record_from(const Url& url) {
  Record r;
  r.scheme = url.scheme;
  r.username = url.username;
  r.password = url.password;
  r.host = url.host;
  r.port = url.port;
  r.written_port = url.written_port;
  if (url.opaque_path) {
    r.opaque_path = url.path;
  } else if (!url.path.empty()) {
    // The serialised path is "/" + segment for every segment.
    std::string_view rest = std::string_view(url.path).substr(1);
    for (;;) {
      const std::size_t slash = rest.find('/');
      r.path.emplace_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  r.query = url.query;
  r.fragment = url.fragment;
  return r;
}

Url url_from(Record&& r) {
  Url url;
  url.scheme = std::move(r.scheme);
  url.username = std::move(r.username);
  url.password = std::move(r.password);
  url.host = std::move(r.host);
  url.port = r.port;
  url.written_port = r.written_port;
  if (r.opaque_path) {
    url.opaque_path = true;
    url.path = std::move(*r.opaque_path);
  } else {
    for (const std::string& segment : r.path) {
      url.path.push_back('/');
      url.path += segment;
    }
  }
  url.query = std::move(r.query);
  url.fragment = std::move(r.fragment);
  return url;
}

// Leading/trailing C0 controls and spaces go, and so do all tabs and newlines.
std::string clean_input(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  // memchr for each of the three: a link nearly never holds one, and the
  // byte-set walk cost a step per byte.
  const auto holds = [&](char c) { return std::memchr(input.data(), c, input.size()) != nullptr; };
  if (input.empty() || (!holds('\t') && !holds('\n') && !holds('\r'))) return detail::scrub_utf8(input);
  std::string out;
  out.reserve(input.size());
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return detail::scrub_utf8(out);
}

class Parser {
 public:
  Parser(std::string_view input, const Record* base) : input_(clean_input(input)), base_(base) {}

  Result<Record> run();

 private:
  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < size() ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)])
                                : kEof;
  }
  std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(input_.size()); }
  // The text after the current code point.
  std::string_view remaining() const {
    const std::ptrdiff_t from = pointer_ + 1;
    return from >= size() ? std::string_view{}
                          : std::string_view(input_).substr(static_cast<std::size_t>(from));
  }
  // The text from the current code point on.
  std::string_view rest() const {
    return pointer_ >= size() ? std::string_view{}
                              : std::string_view(input_).substr(static_cast<std::size_t>(pointer_));
  }
  bool is_slash(int c) const { return c == '/' || (url_.is_special() && c == '\\'); }
  // EOF, '/', '?', '#', and '\' for special URLs end the authority parts.
  bool ends_authority(int c) const { return c == kEof || c == '?' || c == '#' || is_slash(c); }
  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
    url_.written_port = base_->written_port;
  }
  void start_query() {
    url_.query.emplace();
    state_ = State::query;
  }
  void start_fragment() {
    url_.fragment.emplace();
    state_ = State::fragment;
  }
  // Bulk steps of the states that copy most of the input: the bytes from the
  // current one up to (not including) the next byte of `stops`, or the end,
  // are handled at once, exactly as one step per byte would handle them; the
  // pointer is left on the last of them.
  void take_until(std::string& out, const ByteSet& stops) {
    const auto from = static_cast<std::size_t>(pointer_);
    const std::size_t end = stops.find_in(input_, from);
    out.append(input_, from, end - from);
    pointer_ = static_cast<std::ptrdiff_t>(end) - 1;
  }
  void append_run(std::string& out, const ByteSet& stops, PercentEncodeSet set) {
    const auto from = static_cast<std::size_t>(pointer_);
    const std::size_t end = stops.find_in(input_, from);
    detail::append_encoded_run(out, std::string_view(input_).substr(from, end - from), set);
    pointer_ = static_cast<std::ptrdiff_t>(end) - 1;
  }

  Status step(int c);
  // One per state of the parser, named as the URL Standard names them.
  void scheme_start_state(int c);
  Status scheme_state(int c);
  Status no_scheme_state(int c);
  void special_relative_or_authority_state(int c);
  void path_or_authority_state(int c);
  void relative_state(int c);
  void relative_slash_state(int c);
  void special_authority_slashes_state(int c);
  void special_authority_ignore_slashes_state(int c);
  void file_slash_state(int c);
  void path_start_state(int c);
  void opaque_path_state(int c);
  void query_state(int c);
  void fragment_state(int c);
  Status authority_state(int c);
  Status host_state(int c);
  Status port_state(int c);
  Status file_state(int c);
  Status file_host_state(int c);
  void path_state(int c);

  std::string input_;
  const Record* base_;
  Record url_;
  State state_ = State::scheme_start;
  std::string buffer_;
  std::ptrdiff_t pointer_ = 0;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

Result<Record> Parser::run() {
  for (;;) {
    TOVRA_TRY(step(at(pointer_)));
    if (pointer_ >= size()) break;
    ++pointer_;
  }
  return std::move(url_);
}

Status Parser::step(int c) {
  switch (state_) {
    case State::scheme_start: scheme_start_state(c); return ok();
    case State::scheme: return scheme_state(c);
    case State::no_scheme: return no_scheme_state(c);
    case State::special_relative_or_authority: special_relative_or_authority_state(c); return ok();
    case State::path_or_authority: path_or_authority_state(c); return ok();
    case State::relative: relative_state(c); return ok();
    case State::relative_slash: relative_slash_state(c); return ok();
    case State::special_authority_slashes: special_authority_slashes_state(c); return ok();
    case State::special_authority_ignore_slashes: special_authority_ignore_slashes_state(c); return ok();
    case State::authority: return authority_state(c);
    case State::host: return host_state(c);
    case State::port: return port_state(c);
    case State::file: return file_state(c);
    case State::file_slash: file_slash_state(c); return ok();
    case State::file_host: return file_host_state(c);
    case State::path_start: path_start_state(c); return ok();
    case State::path: path_state(c); return ok();
    case State::opaque_path: opaque_path_state(c); return ok();
    case State::query: query_state(c); return ok();
    case State::fragment: fragment_state(c); return ok();
  }
  return ok();
}

void Parser::scheme_start_state(int c) {
  if (is_alpha(c)) {
    buffer_.push_back(to_lower(c));
    state_ = State::scheme;
  } else {
    state_ = State::no_scheme;
    --pointer_;
  }
}

Status Parser::no_scheme_state(int c) {
  if (base_ == nullptr || (base_->opaque_path && c != '#')) {
    return fail("invalid URL: missing scheme");
  }
  if (base_->opaque_path) {
    url_.scheme = base_->scheme;
    url_.opaque_path = base_->opaque_path;
    url_.query = base_->query;
    start_fragment();
  } else {
    state_ = base_->scheme == "file" ? State::file : State::relative;
    --pointer_;
  }
  return ok();
}

void Parser::special_relative_or_authority_state(int c) {
  if (c == '/' && remaining().starts_with('/')) {
    state_ = State::special_authority_ignore_slashes;
    ++pointer_;
  } else {
    state_ = State::relative;
    --pointer_;
  }
}

void Parser::path_or_authority_state(int c) {
  if (c == '/') {
    state_ = State::authority;
  } else {
    state_ = State::path;
    --pointer_;
  }
}

void Parser::relative_state(int c) {
  url_.scheme = base_->scheme;
  if (is_slash(c)) {
    state_ = State::relative_slash;
    return;
  }
  copy_authority_from_base();
  url_.path = base_->path;
  url_.query = base_->query;
  if (c == '?') {
    start_query();
  } else if (c == '#') {
    start_fragment();
  } else if (c != kEof) {
    url_.query.reset();
    url_.shorten_path();
    state_ = State::path;
    --pointer_;
  }
}

void Parser::relative_slash_state(int c) {
  if (url_.is_special() && (c == '/' || c == '\\')) {
    state_ = State::special_authority_ignore_slashes;
  } else if (c == '/') {
    state_ = State::authority;
  } else {
    copy_authority_from_base();
    state_ = State::path;
    --pointer_;
  }
}

void Parser::special_authority_slashes_state(int c) {
  state_ = State::special_authority_ignore_slashes;
  if (c == '/' && remaining().starts_with('/')) {
    ++pointer_;
  } else {
    --pointer_;
  }
}

void Parser::special_authority_ignore_slashes_state(int c) {
  if (c != '/' && c != '\\') {
    state_ = State::authority;
    --pointer_;
  }
}

void Parser::file_slash_state(int c) {
  if (c == '/' || c == '\\') {
    state_ = State::file_host;
    return;
  }
  if (base_ != nullptr && base_->scheme == "file") {
    url_.host = base_->host;
    // A drive letter of the base survives a path-absolute reference.
    if (!starts_with_windows_drive_letter(rest()) && !base_->path.empty() &&
        is_normalized_windows_drive_letter(base_->path[0])) {
      url_.path.push_back(base_->path[0]);
    }
  }
  state_ = State::path;
  --pointer_;
}

void Parser::path_start_state(int c) {
  if (url_.is_special()) {
    state_ = State::path;
    if (c != '/' && c != '\\') --pointer_;
  } else if (c == '?') {
    start_query();
  } else if (c == '#') {
    start_fragment();
  } else if (c != kEof) {
    state_ = State::path;
    if (c != '/') --pointer_;
  }
}

void Parser::opaque_path_state(int c) {
  if (c == '?') {
    start_query();
  } else if (c == '#') {
    start_fragment();
  } else if (c == ' ') {
    // A trailing space would be lost when the URL is parsed again.
    const std::string_view after = remaining();
    *url_.opaque_path += after.starts_with('?') || after.starts_with('#') ? "%20" : " ";
  } else if (c != kEof) {
    append_run(*url_.opaque_path, kOpaquePathStops, PercentEncodeSet::c0_control);
  }
}

void Parser::query_state(int c) {
  if (c == '#') {
    start_fragment();
  } else if (c != kEof) {
    append_run(*url_.query, kQueryStops, url_.is_special() ? PercentEncodeSet::special_query : PercentEncodeSet::query);
  }
}

void Parser::fragment_state(int c) {
  if (c != kEof) append_run(*url_.fragment, kNoStops, PercentEncodeSet::fragment);
}

Status Parser::scheme_state(int c) {
  if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
    buffer_.push_back(to_lower(c));
    return ok();
  }
  if (c != ':') {
    // Not a scheme after all: read the input again as a relative reference.
    buffer_.clear();
    state_ = State::no_scheme;
    pointer_ = -1;
    return ok();
  }
  url_.scheme = std::move(buffer_);
  buffer_.clear();
  if (url_.scheme == "file") {
    state_ = State::file;
  } else if (url_.is_special() && base_ != nullptr && base_->scheme == url_.scheme) {
    state_ = State::special_relative_or_authority;
  } else if (url_.is_special()) {
    state_ = State::special_authority_slashes;
  } else if (remaining().starts_with('/')) {
    state_ = State::path_or_authority;
    ++pointer_;
  } else {
    url_.opaque_path.emplace();
    state_ = State::opaque_path;
  }
  return ok();
}

Status Parser::authority_state(int c) {
  if (c == '@') {
    // Only the last '@' ends the userinfo; earlier ones belong to it.
    if (at_sign_seen_) buffer_.insert(0, "%40");
    at_sign_seen_ = true;
    for (const char ch : buffer_) {
      if (ch == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      append_encoded(password_token_seen_ ? url_.password : url_.username,
                     static_cast<unsigned char>(ch), PercentEncodeSet::userinfo);
    }
    buffer_.clear();
    return ok();
  }
  if (ends_authority(c)) {
    if (at_sign_seen_ && buffer_.empty()) return fail("invalid URL: missing host");
    pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
    buffer_.clear();
    state_ = State::host;
    return ok();
  }
  // Plain bytes up to the next one that can end or split the authority.
  take_until(buffer_, url_.is_special() ? kSpecialAuthorityStops : kAuthorityStops);
  return ok();
}

Status Parser::host_state(int c) {
  if (c == ':' && !inside_brackets_) {
    if (buffer_.empty()) return fail("invalid URL: missing host");
    TOVRA_ASSIGN(url_.host, detail::parse_host(buffer_, !url_.is_special()));
    buffer_.clear();
    state_ = State::port;
    return ok();
  }
  if (ends_authority(c)) {
    --pointer_;
    if (url_.is_special() && buffer_.empty()) return fail("invalid URL: missing host");
    TOVRA_ASSIGN(url_.host, detail::parse_host(buffer_, !url_.is_special()));
    buffer_.clear();
    state_ = State::path_start;
    return ok();
  }
  if (c == '[') inside_brackets_ = true;
  if (c == ']') inside_brackets_ = false;
  if (c == '[' || c == ']' || c == ':') {
    buffer_.push_back(static_cast<char>(c));
  } else {
    // Plain bytes up to the next one this state looks at.
    take_until(buffer_, url_.is_special() ? kSpecialHostStops : kHostStops);
  }
  return ok();
}

Status Parser::port_state(int c) {
  if (is_digit(c)) {
    buffer_.push_back(static_cast<char>(c));
    return ok();
  }
  if (!ends_authority(c)) return fail("invalid URL: invalid port");
  if (!buffer_.empty()) {
    std::uint32_t port = 0;
    for (const char digit : buffer_) {
      port = port * 10 + static_cast<std::uint32_t>(digit - '0');
      if (port > 65535) return fail("invalid URL: port out of range");
    }
    const auto value = static_cast<std::uint16_t>(port);
    url_.written_port = value;
    if (default_port(url_.scheme) == value) {
      url_.port.reset();
    } else {
      url_.port = value;
    }
    buffer_.clear();
  }
  state_ = State::path_start;
  --pointer_;
  return ok();
}

Status Parser::file_state(int c) {
  url_.scheme = "file";
  url_.host.emplace();
  if (c == '/' || c == '\\') {
    state_ = State::file_slash;
    return ok();
  }
  if (base_ != nullptr && base_->scheme == "file") {
    url_.host = base_->host;
    url_.path = base_->path;
    url_.query = base_->query;
    if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    } else if (c != kEof) {
      url_.query.reset();
      if (!starts_with_windows_drive_letter(rest())) {
        url_.shorten_path();
      } else {
        url_.path.clear();
      }
      state_ = State::path;
      --pointer_;
    }
    return ok();
  }
  state_ = State::path;
  --pointer_;
  return ok();
}

Status Parser::file_host_state(int c) {
  if (c != kEof && c != '/' && c != '\\' && c != '?' && c != '#') {
    buffer_.push_back(static_cast<char>(c));
    return ok();
  }
  --pointer_;
  if (is_windows_drive_letter(buffer_)) {
    // "file://C:/x" names a drive, not a host; the buffer becomes the first segment.
    state_ = State::path;
    return ok();
  }
  if (buffer_.empty()) {
    url_.host.emplace();
  } else {
    TOVRA_ASSIGN(std::string host, detail::parse_host(buffer_, false));
    if (host == "localhost") host.clear();
    url_.host = std::move(host);
    buffer_.clear();
  }
  state_ = State::path_start;
  return ok();
}

void Parser::path_state(int c) {
  const bool slash = is_slash(c);
  if (!slash && c != kEof && c != '?' && c != '#') {
    append_run(buffer_, url_.is_special() ? kSpecialPathStops : kPathStops, PercentEncodeSet::path);
    return;
  }
  if (is_double_dot_segment(buffer_)) {
    url_.shorten_path();
    if (!slash) url_.path.emplace_back();
  } else if (is_single_dot_segment(buffer_)) {
    if (!slash) url_.path.emplace_back();
  } else {
    if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) {
      buffer_[1] = ':';
    }
    url_.path.push_back(std::move(buffer_));
  }
  buffer_.clear();
  if (c == '?') start_query();
  if (c == '#') start_fragment();
}

}  // namespace

Result<Url> parse(std::string_view input) {
  TOVRA_ASSIGN(Record record, Parser(input, nullptr).run());
  return url_from(std::move(record));
}

Result<Url> parse(std::string_view input, const Url& base) {
  // A default-constructed Url is no URL at all; treat it as no base.
  if (base.scheme.empty()) return parse(input);
  const Record base_record = record_from(base);
  TOVRA_ASSIGN(Record record, Parser(input, &base_record).run());
  return url_from(std::move(record));
}

}  // namespace tovra::url
