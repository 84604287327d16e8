// URL parsing and serialization by the browsers' rules, for absolute URLs (no base URL).
#include "url/url.hpp"

#include <array>
#include <cstddef>

#include "base/ascii.hpp"
#include "url/code_points.hpp"
#include "url/host.hpp"

namespace tarnwick::url {

namespace {

constexpr std::string_view RELATIVE_WITHOUT_BASE = "relative URL without a base";
constexpr std::string_view EMPTY_HOST = "empty host";
constexpr std::string_view INVALID_PORT = "invalid port number";

struct SpecialScheme {
    std::string_view name;
    std::optional<std::uint16_t> default_port;
};

// file has no default port, so a port written on a file URL is always kept.
constexpr std::array<SpecialScheme, 6> SPECIAL_SCHEMES{{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

// Exact, case-sensitive match; the scheme state lower-cases schemes before they get here.
const SpecialScheme* find_special(std::string_view scheme) {
    for (const auto& s : SPECIAL_SCHEMES) {
        if (s.name == scheme) return &s;
    }
    return nullptr;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Percent-encode sets; every byte >= 0x80 (part of a UTF-8 sequence) is in all of them.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// Bytes outside printable ASCII are in every set. userinfo builds on path, path on query, and
// special_query adds the apostrophe to query. '%' is in none of them, so existing escapes pass
// through unchanged.
bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::c0_control: return false;
        case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::special_query: return in_set(c, EncodeSet::query) || c == '\'';
        case EncodeSet::path: return in_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
        case EncodeSet::userinfo:
            return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
                   c == '\\' || c == ']' || c == '^' || c == '|';
    }
    return true;
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (in_set(c, set)) {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0xF]);
        } else {
            out.push_back(ch);
        }
    }
}

// Leading and trailing C0 controls and spaces go; tabs and newlines anywhere are dropped.
std::string clean_input(std::string_view input, bool trim) {
    // Only Url::parse trims; the setters pass false but still lose tabs and line breaks.
    if (trim) {
        while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
        while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    }
    std::string out;
    out.reserve(input.size());
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    }
    return out;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_lower(a[i]) != to_lower(b[i])) return false;
    }
    return true;
}

// "%2e" compares ignoring case, so "%2E" is a dot segment too; the same holds in double_dot.
bool single_dot(std::string_view s) { return s == "." || equals_ignore_case(s, "%2e"); }

bool double_dot(std::string_view s) {
    return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
           equals_ignore_case(s, "%2e%2e");
}

// Accepts '|' as the second character. The normalized form requires ':', and the path state
// rewrites '|' to ':' on the first segment of a file URL.
bool windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool normalized_windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }

}  // namespace

// The state machine of the URL reader, over bytes (UTF-8 code points are copied or
// percent-encoded byte by byte, which gives the same result).
class Parser {
public:
    // Each state handles the current character. A state that passes the character to the next
    // state calls back(), so the loop's increment visits it again.
    enum class State {
        scheme_start,
        scheme,
        special_authority_slashes,
        special_authority_ignore_slashes,
        path_or_authority,
        authority,
        host,
        port,
        file,
        file_slash,
        file_host,
        path_start,
        path,
        opaque_path,
        query,
        fragment,
    };

    // url is filled in place. state_override is true for the setters: '?' and '#' then do not end
    // a path, and '#' does not end a query.
    Parser(Url& url, std::string input, State state, bool state_override)
        : url_(url), input_(std::move(input)), state_(state), override_(state_override) {}

    // Stops at the first failing step and leaves url partly filled; Url::parse then returns only
    // the error.
    Result<void> run() {
        // pos_ == input_.size() is the end-of-input position, seen once like a character.
        for (pos_ = 0; pos_ <= input_.size(); ++pos_) {
            auto step = this->step();
            if (!step.ok()) return step;
        }
        return {};
    }

private:
    static constexpr int END = -1;

    int c() const { return pos_ < input_.size() ? static_cast<unsigned char>(input_[pos_]) : END; }
    // The text after the current character; empty at the end position.
    std::string_view remaining() const {
        return pos_ + 1 <= input_.size() ? std::string_view(input_).substr(pos_ + 1) : std::string_view{};
    }
    // pos_ is unsigned, so backing up from 0 wraps to the maximum and the loop's ++ brings it back
    // to 0.
    void back() { --pos_; }  // wraps below 0 before the loop's ++, which is intended
    bool special() const { return url_.special(); }
    bool special_backslash() const { return special() && c() == '\\'; }

    // In a file URL a lone drive-letter segment such as "C:" survives "..".
    void shorten_path() {
        auto& path = url_.segments_;
        if (url_.scheme_ == "file" && path.size() == 1 && normalized_windows_drive_letter(path.front())) return;
        if (!path.empty()) path.pop_back();
    }

    Result<void> step() {
        const int ch = c();
        switch (state_) {
            case State::scheme_start:
                // The first character must be a letter; anything else means a relative reference.
                if (ch != END && is_alpha(static_cast<char>(ch))) {
                    buffer_.push_back(to_lower(static_cast<char>(ch)));
                    state_ = State::scheme;
                    return {};
                }
                return Error(std::string(RELATIVE_WITHOUT_BASE));

            case State::scheme:
                if (ch != END && (is_alpha(static_cast<char>(ch)) || is_digit(static_cast<char>(ch)) || ch == '+' ||
                                  ch == '-' || ch == '.')) {
                    buffer_.push_back(to_lower(static_cast<char>(ch)));
                    return {};
                }
                if (ch == ':') {
                    // buffer_ is cleared after the move because a moved-from string has
                    // unspecified contents, and later states reuse it.
                    url_.scheme_ = std::move(buffer_);
                    buffer_.clear();
                    if (url_.scheme_ == "file") {
                        state_ = State::file;
                    } else if (special()) {
                        state_ = State::special_authority_slashes;
                    } else if (!remaining().empty() && remaining().front() == '/') {
                        state_ = State::path_or_authority;
                        ++pos_;
                    } else {
                        url_.opaque_path_ = std::string{};
                        state_ = State::opaque_path;
                    }
                    return {};
                }
                // No scheme: only a relative reference, which needs a base URL.
                return Error(std::string(RELATIVE_WITHOUT_BASE));

            case State::special_authority_slashes:
                if (ch == '/' && !remaining().empty() && remaining().front() == '/') {
                    state_ = State::special_authority_ignore_slashes;
                    ++pos_;
                } else {
                    state_ = State::special_authority_ignore_slashes;
                    back();
                }
                return {};

            case State::special_authority_ignore_slashes:
                if (ch != '/' && ch != '\\') {
                    state_ = State::authority;
                    back();
                }
                return {};

            case State::path_or_authority:
                if (ch == '/') {
                    state_ = State::authority;
                } else {
                    state_ = State::path;
                    back();
                }
                return {};

            case State::authority:
                // Each '@' moves the buffered text into the credentials. A later '@' shows that
                // the earlier one belonged to them, so it is put back as "%40". For example,
                // "a:b@c@h" gives username "a" and password "b%40c". Only the first ':' splits
                // name from password.
                if (ch == '@') {
                    if (at_sign_seen_) buffer_.insert(0, "%40");
                    at_sign_seen_ = true;
                    for (char b : buffer_) {
                        if (b == ':' && !password_token_seen_) {
                            password_token_seen_ = true;
                            continue;
                        }
                        append_encoded(password_token_seen_ ? url_.password_ : url_.username_, std::string_view(&b, 1),
                                       EncodeSet::userinfo);
                    }
                    buffer_.clear();
                } else if (ch == END || ch == '/' || ch == '?' || ch == '#' || special_backslash()) {
                    if (at_sign_seen_ && buffer_.empty()) return Error(std::string(EMPTY_HOST));
                    pos_ -= buffer_.size() + 1;
                    buffer_.clear();
                    state_ = State::host;
                } else {
                    buffer_.push_back(static_cast<char>(ch));
                }
                return {};

            case State::host:
                // A ':' between '[' and ']' belongs to an IPv6 address, not to a port.
                if (ch == ':' && !inside_brackets_) {
                    if (buffer_.empty()) return Error(std::string(EMPTY_HOST));
                    auto host = parse_host(buffer_, !special());
                    if (!host.ok()) return std::move(host).error();
                    url_.host_ = std::move(*host);
                    buffer_.clear();
                    state_ = State::port;
                } else if (ch == END || ch == '/' || ch == '?' || ch == '#' || special_backslash()) {
                    back();
                    if (special() && buffer_.empty()) return Error(std::string(EMPTY_HOST));
                    auto host = parse_host(buffer_, !special());
                    if (!host.ok()) return std::move(host).error();
                    url_.host_ = std::move(*host);
                    buffer_.clear();
                    state_ = State::path_start;
                } else {
                    if (ch == '[') inside_brackets_ = true;
                    if (ch == ']') inside_brackets_ = false;
                    buffer_.push_back(static_cast<char>(ch));
                }
                return {};

            case State::port:
                if (ch != END && is_digit(static_cast<char>(ch))) {
                    buffer_.push_back(static_cast<char>(ch));
                } else if (ch == END || ch == '/' || ch == '?' || ch == '#' || special_backslash()) {
                    if (!buffer_.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer_) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            if (port > 65535) return Error(std::string(INVALID_PORT));
                        }
                        const auto* s = find_special(url_.scheme_);
                        if (s != nullptr && s->default_port == port) {
                            url_.port_.reset();
                        } else {
                            url_.port_ = static_cast<std::uint16_t>(port);
                        }
                        buffer_.clear();
                    }
                    state_ = State::path_start;
                    back();
                } else {
                    // Any other character after ':', such as a letter, fails.
                    return Error(std::string(INVALID_PORT));
                }
                return {};

            case State::file:
                // A file URL always has a host, empty unless file_host sets one.
                url_.host_ = std::string{};
                if (ch == '/' || ch == '\\') {
                    state_ = State::file_slash;
                } else {
                    state_ = State::path;
                    back();
                }
                return {};

            case State::file_slash:
                if (ch == '/' || ch == '\\') {
                    state_ = State::file_host;
                } else {
                    state_ = State::path;
                    back();
                }
                return {};

            case State::file_host:
                if (ch == END || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
                    back();
                    if (windows_drive_letter(buffer_)) {
                        // The drive letter stays in buffer_ and becomes the first path segment.
                        state_ = State::path;
                    } else if (buffer_.empty()) {
                        url_.host_ = std::string{};
                        state_ = State::path_start;
                    } else {
                        auto host = parse_host(buffer_, false);
                        if (!host.ok()) return std::move(host).error();
                        // "localhost" is stored as an empty host.
                        url_.host_ = *host == "localhost" ? std::string{} : std::move(*host);
                        buffer_.clear();
                        state_ = State::path_start;
                    }
                } else {
                    buffer_.push_back(static_cast<char>(ch));
                }
                return {};

            case State::path_start:
                // Special schemes consume one leading '/' or '\' here; any other character is
                // reread by the path state.
                if (special()) {
                    state_ = State::path;
                    if (ch != '/' && ch != '\\') back();
                } else if (!override_ && ch == '?') {
                    url_.query_ = std::string{};
                    state_ = State::query;
                } else if (!override_ && ch == '#') {
                    url_.fragment_ = std::string{};
                    state_ = State::fragment;
                } else if (ch != END) {
                    state_ = State::path;
                    if (ch != '/') back();
                } else if (override_ && !url_.host_) {
                    url_.segments_.emplace_back();
                }
                return {};

            case State::path:
                if (ch == END || ch == '/' || special_backslash() || (!override_ && (ch == '?' || ch == '#'))) {
                    const bool slash = ch == '/' || special_backslash();
                    // ".." removes the last segment, and adds an empty one when no slash follows.
                    // So "/a/b/.." gives "/a/", and "/a/." also gives "/a/".
                    if (double_dot(buffer_)) {
                        shorten_path();
                        if (!slash) url_.segments_.emplace_back();
                    } else if (single_dot(buffer_)) {
                        if (!slash) url_.segments_.emplace_back();
                    } else {
                        // "C|" as the first segment of a file path is stored as "C:".
                        if (url_.scheme_ == "file" && url_.segments_.empty() && windows_drive_letter(buffer_)) {
                            buffer_[1] = ':';
                        }
                        url_.segments_.push_back(buffer_);
                    }
                    buffer_.clear();
                    if (ch == '?') {
                        url_.query_ = std::string{};
                        state_ = State::query;
                    } else if (ch == '#') {
                        url_.fragment_ = std::string{};
                        state_ = State::fragment;
                    }
                } else {
                    const char b = static_cast<char>(ch);
                    // Bytes are encoded as they are buffered, so an encoded dot reaches the
                    // dot-segment tests as "%2e".
                    append_encoded(buffer_, std::string_view(&b, 1), EncodeSet::path);
                }
                return {};

            case State::opaque_path:
                if (ch == '?') {
                    url_.query_ = std::string{};
                    state_ = State::query;
                } else if (ch == '#') {
                    url_.fragment_ = std::string{};
                    state_ = State::fragment;
                } else if (ch != END) {
                    const char b = static_cast<char>(ch);
                    // Opaque paths encode only control and non-ASCII bytes.
                    append_encoded(*url_.opaque_path_, std::string_view(&b, 1), EncodeSet::c0_control);
                }
                return {};

            case State::query:
                if ((!override_ && ch == '#') || ch == END) {
                    // The whole query is buffered and encoded at its end. Special schemes also
                    // encode '\''; with override, a '#' stays in the query and is written "%23".
                    append_encoded(*url_.query_, buffer_, special() ? EncodeSet::special_query : EncodeSet::query);
                    buffer_.clear();
                    if (ch == '#') {
                        url_.fragment_ = std::string{};
                        state_ = State::fragment;
                    }
                } else {
                    buffer_.push_back(static_cast<char>(ch));
                }
                return {};

            case State::fragment:
                if (ch != END) {
                    const char b = static_cast<char>(ch);
                    // '#' is not in the fragment set, so later '#' characters are kept as written.
                    append_encoded(*url_.fragment_, std::string_view(&b, 1), EncodeSet::fragment);
                }
                return {};
        }
        return {};
    }

    Url& url_;
    std::string input_;
    State state_;
    bool override_;
    std::size_t pos_ = 0;
    std::string buffer_;
    // at_sign_seen_ and password_token_seen_ last for the whole authority, so the handling of a
    // second '@' and of later colons depends on them.
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
};

Result<Url> Url::parse(std::string_view input) {
    Url url;
    // Parsing has no base URL, so input without a scheme fails with RELATIVE_WITHOUT_BASE.
    Parser parser(url, clean_input(input, true), Parser::State::scheme_start, false);
    auto done = parser.run();
    if (!done.ok()) return std::move(done).error();
    return url;
}

bool Url::special() const { return find_special(scheme_) != nullptr; }

// The explicit port, else the special scheme's default. file and non-special schemes give nullopt.
std::optional<std::uint16_t> Url::port_or_known_default() const {
    if (port_) return port_;
    const auto* s = find_special(scheme_);
    return s != nullptr ? s->default_port : std::nullopt;
}

// An opaque path is returned as stored. Otherwise each segment gets a leading '/', so no segments
// gives "".
std::string Url::path() const {
    if (opaque_path_) return *opaque_path_;
    std::string out;
    for (const auto& segment : segments_) {
        out.push_back('/');
        out += segment;
    }
    return out;
}

// Credentials appear only when one of them is non-empty, and the ':' only with a password. "//" is
// written only when a host is present.
std::string Url::href() const {
    std::string out = scheme_;
    out.push_back(':');
    if (host_) {
        out += "//";
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) {
                out.push_back(':');
                out += password_;
            }
            out.push_back('@');
        }
        out += *host_;
        if (port_) {
            out.push_back(':');
            out += std::to_string(*port_);
        }
    } else if (!opaque_path_ && segments_.size() > 1 && segments_.front().empty()) {
        // Keeps "//x" in the path from being read back as a host.
        out += "/.";
    }
    out += path();
    if (query_) {
        out.push_back('?');
        out += *query_;
    }
    if (fragment_) {
        out.push_back('#');
        out += *fragment_;
    }
    return out;
}

// URLs with no host, an empty host or the file scheme cannot carry credentials.
bool Url::cannot_have_credentials() const { return !host_ || host_->empty() || scheme_ == "file"; }

Result<void> Url::set_username(std::string_view value) {
    if (cannot_have_credentials()) return Error("URL cannot have a username");
    username_.clear();
    // The value is encoded with the userinfo set, so ':' and '@' in it are written as escapes.
    append_encoded(username_, value, EncodeSet::userinfo);
    return {};
}

Result<void> Url::set_password(std::string_view value) {
    if (cannot_have_credentials()) return Error("URL cannot have a password");
    password_.clear();
    append_encoded(password_, value, EncodeSet::userinfo);
    return {};
}

// Opaque paths cannot be replaced. Override mode encodes '?' and '#' in the value, so
// set_path("a?b") yields "/a%3Fb".
void Url::set_path(std::string_view value) {
    if (opaque_path_) return;
    segments_.clear();
    Parser parser(*this, clean_input(value, false), Parser::State::path_start, true);
    // Path parsing has no failure.
    (void)parser.run();
}

// nullopt removes the query. Otherwise the value is parsed in the query state with override, so
// '#' becomes "%23" instead of starting a fragment.
void Url::set_query(std::optional<std::string_view> value) {
    if (!value) {
        query_.reset();
        // An opaque path ending in spaces would lose them when read back without a query.
        if (opaque_path_ && !fragment_) {
            while (!opaque_path_->empty() && opaque_path_->back() == ' ') opaque_path_->pop_back();
        }
        return;
    }
    query_ = std::string{};
    Parser parser(*this, clean_input(*value, false), Parser::State::query, true);
    (void)parser.run();
}

// A missing query and an empty one both give no pairs.
std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
    return parse_form_urlencoded(query_.value_or(std::string{}));
}

}  // namespace tarnwick::url
