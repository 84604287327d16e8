// Expected values of the URL and form-urlencoded tests, produced by a reference URL reader
// (scripts/gen-url-cases.js, run by hand). Generated: edit the script, not this file.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::url::test {

struct ParseCase {
    std::string_view input;
    bool ok;
    std::string_view href, scheme, username, password;
    std::optional<std::string_view> host;
    std::optional<int> port;
    std::string_view path;
    std::optional<std::string_view> query, fragment;
};

inline const std::vector<ParseCase> PARSE_CASES = {
    {"http://u:p%40x@h:80//a/b", true, "http://u:p%40x@h//a/b", "http", "u", "p%40x", "h", std::nullopt, "//a/b", std::nullopt, std::nullopt},
    {"http://a@b@h/", true, "http://a%40b@h/", "http", "a%40b", "", "h", std::nullopt, "/", std::nullopt, std::nullopt},
    {"  http://h/x  ", true, "http://h/x", "http", "", "", "h", std::nullopt, "/x", std::nullopt, std::nullopt},
    {"\011\001 http://h/ \037", true, "http://h/", "http", "", "", "h", std::nullopt, "/", std::nullopt, std::nullopt},
    {"ht\011tp://h\012/a\015/b", true, "http://h/a/b", "http", "", "", "h", std::nullopt, "/a/b", std::nullopt, std::nullopt},
    {"HTTP://U:P@HOST", true, "http://U:P@host/", "http", "U", "P", "host", std::nullopt, "/", std::nullopt, std::nullopt},
    {"HtTp://EXAMPLE.COM:8080/PaTh", true, "http://example.com:8080/PaTh", "http", "", "", "example.com", 8080, "/PaTh", std::nullopt, std::nullopt},
    {"http://h:70000/", false, "", "", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    {"http://h:65536/", false, "", "", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    {"http://h:99999999999999999999/", false, "", "", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    {"http://h:8a/", false, "", "", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    {"http://h:65535/", true, "http://h:65535/", "http", "", "", "h", 65535, "/", std::nullopt, std::nullopt},
    {"http://h:0/", true, "http://h:0/", "http", "", "", "h", 0, "/", std::nullopt, std::nullopt},
    {"http://h:/", true, "http://h/", "http", "", "", "h", std::nullopt, "/", std::nullopt, std::nullopt},
    {"https://h:443/", true, "https://h/", "https", "", "", "h", std::nullopt, "/", std::nullopt, std::nullopt},
    {"ws://h:80", true, "ws://h/", "ws", "", "", "h", std::nullopt, "/", std::nullopt, std::nullopt},
    {"wss://h:443/x", true, "wss://h/x", "wss", "", "", "h", std::nullopt, "/x", std::nullopt, std::nullopt},
    {"ftp://h:21/", true, "ftp://h/", "ftp", "", "", "h", std::nullopt, "/", std::nullopt, std::nullopt},
    {"ws://h:81/", true, "ws://h:81/", "ws", "", "", "h", 81, "/", std::nullopt, std::nullopt},
    {"127.0.0.1:8123", false, "", "", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    {"localhost:1883", true, "localhost:1883", "localhost", "", "", std::nullopt, std::nullopt, "1883", std::nullopt, std::nullopt},
    {"", false, "", "", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    {"http:", false, "", "", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    {"http://", false, "", "", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    {"http://u@/", false, "", "", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    {"http://@h/", true, "http://h/", "http", "", "", "h", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://u:@h/", true, "http://u@h/", "http", "u", "", "h", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://:@h/", true, "http://h/", "http", "", "", "h", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://a:b@h:8080/p\?x=1#y", true, "http://a:b@h:8080/p\?x=1#y", "http", "a", "b", "h", 8080, "/p", "x=1", "y"},
    {"file:///x", true, "file:///x", "file", "", "", "", std::nullopt, "/x", std::nullopt, std::nullopt},
    {"file://localhost/etc", true, "file:///etc", "file", "", "", "", std::nullopt, "/etc", std::nullopt, std::nullopt},
    {"file:///C|/x/../..", true, "file:///C:/", "file", "", "", "", std::nullopt, "/C:/", std::nullopt, std::nullopt},
    {"file://host/share", true, "file://host/share", "file", "", "", "host", std::nullopt, "/share", std::nullopt, std::nullopt},
    {"foo:bar", true, "foo:bar", "foo", "", "", std::nullopt, std::nullopt, "bar", std::nullopt, std::nullopt},
    {"foo://h/db", true, "foo://h/db", "foo", "", "", "h", std::nullopt, "/db", std::nullopt, std::nullopt},
    {"foo://H/A\\b", true, "foo://H/A\\b", "foo", "", "", "H", std::nullopt, "/A\\b", std::nullopt, std::nullopt},
    {"foo:///x", true, "foo:///x", "foo", "", "", "", std::nullopt, "/x", std::nullopt, std::nullopt},
    {"foo:/a/..//b", true, "foo:/.//b", "foo", "", "", std::nullopt, std::nullopt, "//b", std::nullopt, std::nullopt},
    {"web+demo:/.//not-a-host/", true, "web+demo:/.//not-a-host/", "web+demo", "", "", std::nullopt, std::nullopt, "//not-a-host/", std::nullopt, std::nullopt},
    {"foo:a b \?x", true, "foo:a b \?x", "foo", "", "", std::nullopt, std::nullopt, "a b ", "x", std::nullopt},
    {"javascript:alert(1)", true, "javascript:alert(1)", "javascript", "", "", std::nullopt, std::nullopt, "alert(1)", std::nullopt, std::nullopt},
    {"mailto:x@y", true, "mailto:x@y", "mailto", "", "", std::nullopt, std::nullopt, "x@y", std::nullopt, std::nullopt},
    {"http://h:8123/db", true, "http://h:8123/db", "http", "", "", "h", 8123, "/db", std::nullopt, std::nullopt},
    {"http://h/\?x=a b&c'", true, "http://h/\?x=a%20b&c%27", "http", "", "", "h", std::nullopt, "/", "x=a%20b&c%27", std::nullopt},
    {"foo://h/\?x=a b&c'", true, "foo://h/\?x=a%20b&c'", "foo", "", "", "h", std::nullopt, "/", "x=a%20b&c'", std::nullopt},
    {"mqtt://h/\?topic=%zz", true, "mqtt://h/\?topic=%zz", "mqtt", "", "", "h", std::nullopt, "/", "topic=%zz", std::nullopt},
    {"http://h/%zz", true, "http://h/%zz", "http", "", "", "h", std::nullopt, "/%zz", std::nullopt, std::nullopt},
    {"mqtt://127.0.0.1", true, "mqtt://127.0.0.1", "mqtt", "", "", "127.0.0.1", std::nullopt, "", std::nullopt, std::nullopt},
    {"redis://127.0.0.1\?protocol=resp3", true, "redis://127.0.0.1\?protocol=resp3", "redis", "", "", "127.0.0.1", std::nullopt, "", "protocol=resp3", std::nullopt},
    {"http://default@127.0.0.1:8123/tarnvale", true, "http://default@127.0.0.1:8123/tarnvale", "http", "default", "", "127.0.0.1", 8123, "/tarnvale", std::nullopt, std::nullopt},
    {"redis://127.0.0.1:6379,redis://127.0.0.1:6380", false, "", "", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    {"tcp://user:pass@broker:1883\?client_id=x&topic=a%2Fb", true, "tcp://user:pass@broker:1883\?client_id=x&topic=a%2Fb", "tcp", "user", "pass", "broker", 1883, "", "client_id=x&topic=a%2Fb", std::nullopt},
    {"mqtt://user@h", true, "mqtt://user@h", "mqtt", "user", "", "h", std::nullopt, "", std::nullopt, std::nullopt},
    {"mqtt://:pass@h", true, "mqtt://:pass@h", "mqtt", "", "pass", "h", std::nullopt, "", std::nullopt, std::nullopt},
    {"http://0x7f.1/", true, "http://127.0.0.1/", "http", "", "", "127.0.0.1", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://2130706433/", true, "http://127.0.0.1/", "http", "", "", "127.0.0.1", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://0177.0.0.1/", true, "http://127.0.0.1/", "http", "", "", "127.0.0.1", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://1.2.3.4./", true, "http://1.2.3.4/", "http", "", "", "1.2.3.4", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://4294967295/", true, "http://255.255.255.255/", "http", "", "", "255.255.255.255", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://0x100000000/", false, "", "", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    {"http://1.2.3.4.5/", false, "", "", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    {"http://256.0.0.1/", false, "", "", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    {"http://foo.09/", false, "", "", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    {"http://foo.0x/", false, "", "", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    {"http://1.2.3.08/", false, "", "", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    {"http://[::1]:8123/", true, "http://[::1]:8123/", "http", "", "", "[::1]", 8123, "/", std::nullopt, std::nullopt},
    {"https://[::]/", true, "https://[::]/", "https", "", "", "[::]", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://[0:0:0:0:0:ffff:127.0.0.1]/", true, "http://[::ffff:7f00:1]/", "http", "", "", "[::ffff:7f00:1]", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://[1:2::3]/", true, "http://[1:2::3]/", "http", "", "", "[1:2::3]", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://[1:0:0:2:0:0:0:3]/", true, "http://[1:0:0:2::3]/", "http", "", "", "[1:0:0:2::3]", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://[1:2:3:4:5:6:7:8]/", true, "http://[1:2:3:4:5:6:7:8]/", "http", "", "", "[1:2:3:4:5:6:7:8]", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://[::1/", false, "", "", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    {"http://[:1]/", false, "", "", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    {"http://[g::1]/", false, "", "", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    {"http://[1::2::3]/", false, "", "", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    {"http://[::1.2.3]/", false, "", "", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    {"http://exa mple.com/", false, "", "", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    {"http://h%20/", false, "", "", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    {"http://%41.com/", true, "http://a.com/", "http", "", "", "a.com", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://a<b/", false, "", "", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    {"foo://%41/", true, "foo://%41/", "foo", "", "", "%41", std::nullopt, "/", std::nullopt, std::nullopt},
    {"foo://a b/", false, "", "", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    {"sc://\303\261/", true, "sc://%C3%B1/", "sc", "", "", "%C3%B1", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://\303\274.com/", true, "http://xn--tda.com/", "http", "", "", "xn--tda.com", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://\357\274\247\357\274\257.com/", true, "http://go.com/", "http", "", "", "go.com", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://b\303\274cher.de\343\200\202/", true, "http://xn--bcher-kva.de./", "http", "", "", "xn--bcher-kva.de.", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://xn--a/", false, "", "", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    {"http://xn--tda.com/", true, "http://xn--tda.com/", "http", "", "", "xn--tda.com", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://h/a/./b/../c/%2e%2E/d", true, "http://h/a/d", "http", "", "", "h", std::nullopt, "/a/d", std::nullopt, std::nullopt},
    {"http://h\\a\\b", true, "http://h/a/b", "http", "", "", "h", std::nullopt, "/a/b", std::nullopt, std::nullopt},
    {"http://h/a b/\"<>`{}|^", true, "http://h/a%20b/%22%3C%3E%60%7B%7D|^", "http", "", "", "h", std::nullopt, "/a%20b/%22%3C%3E%60%7B%7D|^", std::nullopt, std::nullopt},
    {"http://h/\303\251\?\303\251#\303\251", true, "http://h/%C3%A9\?%C3%A9#%C3%A9", "http", "", "", "h", std::nullopt, "/%C3%A9", "%C3%A9", "%C3%A9"},
    {"http://h/p\?q#f g<>`", true, "http://h/p\?q#f%20g%3C%3E%60", "http", "", "", "h", std::nullopt, "/p", "q", "f%20g%3C%3E%60"},
    {"http://u^|:p;=@h/", true, "http://u%5E%7C:p%3B%3D@h/", "http", "u%5E%7C", "p%3B%3D", "h", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://[::1]x/", false, "", "", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    {"http://h\?x", true, "http://h/\?x", "http", "", "", "h", std::nullopt, "/", "x", std::nullopt},
    {"foo://h\?x", true, "foo://h\?x", "foo", "", "", "h", std::nullopt, "", "x", std::nullopt},
    {"file:/x", true, "file:///x", "file", "", "", "", std::nullopt, "/x", std::nullopt, std::nullopt},
    {"file:x", true, "file:///x", "file", "", "", "", std::nullopt, "/x", std::nullopt, std::nullopt},
    {"file://C:/x", true, "file:///C:/x", "file", "", "", "", std::nullopt, "/C:/x", std::nullopt, std::nullopt},
    {"file://localhost", true, "file:///", "file", "", "", "", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://h/..", true, "http://h/", "http", "", "", "h", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://user:pa:ss@h", true, "http://user:pa%3Ass@h/", "http", "user", "pa%3Ass", "h", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://@@h/", true, "http://%40@h/", "http", "%40", "", "h", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://:x:y@h", true, "http://:x%3Ay@h/", "http", "", "x%3Ay", "h", std::nullopt, "/", std::nullopt, std::nullopt},
    {"foo://h:80/", true, "foo://h:80/", "foo", "", "", "h", 80, "/", std::nullopt, std::nullopt},
    {"foo://127.1/", true, "foo://127.1/", "foo", "", "", "127.1", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://%4A.com/", true, "http://j.com/", "http", "", "", "j.com", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://[::127.0.0.1]/", true, "http://[::7f00:1]/", "http", "", "", "[::7f00:1]", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://[A:B::C]/", true, "http://[a:b::c]/", "http", "", "", "[a:b::c]", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://0x/", true, "http://0.0.0.0/", "http", "", "", "0.0.0.0", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://1.0x10.3/", true, "http://1.16.0.3/", "http", "", "", "1.16.0.3", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://a.1e/", true, "http://a.1e/", "http", "", "", "a.1e", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://a.b.c.d.e.1/", false, "", "", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    {"http://h/\?q=1#a#b", true, "http://h/\?q=1#a#b", "http", "", "", "h", std::nullopt, "/", "q=1", "a#b"},
    {"sc:\\x", true, "sc:\\x", "sc", "", "", std::nullopt, std::nullopt, "\\x", std::nullopt, std::nullopt},
    {"foo:a\001b", true, "foo:a%01b", "foo", "", "", std::nullopt, std::nullopt, "a%01b", std::nullopt, std::nullopt},
    {"a:\011", true, "a:", "a", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    {"http://h/p\?a=\303\251&b='", true, "http://h/p\?a=%C3%A9&b=%27", "http", "", "", "h", std::nullopt, "/p", "a=%C3%A9&b=%27", std::nullopt},
    {"http:/h", true, "http://h/", "http", "", "", "h", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http:h", true, "http://h/", "http", "", "", "h", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http:\\\\h\\p", true, "http://h/p", "http", "", "", "h", std::nullopt, "/p", std::nullopt, std::nullopt},
    {"http://h:08/", true, "http://h:8/", "http", "", "", "h", 8, "/", std::nullopt, std::nullopt},
    {"http://\303\237.de/", true, "http://xn--zca.de/", "http", "", "", "xn--zca.de", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://EXAMPLE\343\200\202COM/", true, "http://example.com/", "http", "", "", "example.com", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://\342\230\203.net/", true, "http://xn--n3h.net/", "http", "", "", "xn--n3h.net", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://\303\234.com/", true, "http://xn--tda.com/", "http", "", "", "xn--tda.com", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://xn--TDA.com/", true, "http://xn--tda.com/", "http", "", "", "xn--tda.com", std::nullopt, "/", std::nullopt, std::nullopt},
    {"http://xn--.com/", false, "", "", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    {"http://a..b/", true, "http://a..b/", "http", "", "", "a..b", std::nullopt, "/", std::nullopt, std::nullopt},
    {"mqtt://h:1883/\?client_id=a&topic=t#frag", true, "mqtt://h:1883/\?client_id=a&topic=t#frag", "mqtt", "", "", "h", 1883, "/", "client_id=a&topic=t", "frag"},
    {"mqtt://[::1]:1884", true, "mqtt://[::1]:1884", "mqtt", "", "", "[::1]", 1884, "", std::nullopt, std::nullopt},
    {"redis://:secret@127.0.0.1:6380/2\?protocol=resp2", true, "redis://:secret@127.0.0.1:6380/2\?protocol=resp2", "redis", "", "secret", "127.0.0.1", 6380, "/2", "protocol=resp2", std::nullopt},
};

enum class Edit { username, password, path, query, clear_query };

struct EditCase {
    std::string_view input;
    Edit edit;
    std::string_view value;
    bool ok;  // false: the URL refuses credentials and stays as it was
    std::string_view href;
};

inline const std::vector<EditCase> EDIT_CASES = {
    {"http://u:p%40x@h:80//a/b", Edit::username, "", true, "http://:p%40x@h//a/b"},
    {"http://u:p%40x@h:80//a/b", Edit::password, "", true, "http://u@h//a/b"},
    {"http://h/", Edit::username, "d\303\274 d:x@y", true, "http://d%C3%BC%20d%3Ax%40y@h/"},
    {"http://user@h", Edit::password, "p@ss:w/rd", true, "http://user:p%40ss%3Aw%2Frd@h/"},
    {"file:///x", Edit::username, "u", false, "file:///x"},
    {"file:///x", Edit::password, "p", false, "file:///x"},
    {"foo:bar", Edit::username, "u", false, "foo:bar"},
    {"localhost:1883", Edit::username, "", false, "localhost:1883"},
    {"foo:///x", Edit::username, "u", false, "foo:///x"},
    {"foo://h/x", Edit::username, "u", true, "foo://u@h/x"},
    {"http://h:8123/db", Edit::path, "", true, "http://h:8123/"},
    {"foo://h/db", Edit::path, "", true, "foo://h"},
    {"foo:/db", Edit::path, "", true, "foo:/"},
    {"http://h/db", Edit::path, "a b/../c\?#", true, "http://h/c%3F%23"},
    {"http://h/db", Edit::path, "\\a\\b", true, "http://h/a/b"},
    {"file:///x", Edit::path, "C|/y", true, "file:///C:/y"},
    {"foo:bar", Edit::path, "x", true, "foo:bar"},
    {"http://h/", Edit::query, "x=a b&c'", true, "http://h/\?x=a%20b&c%27"},
    {"foo://h/", Edit::query, "x=a b&c'", true, "foo://h/\?x=a%20b&c'"},
    {"http://h/", Edit::query, "", true, "http://h/\?"},
    {"http://h/", Edit::query, "a\011b#c", true, "http://h/\?ab%23c"},
    {"http://h/", Edit::query, "\?x", true, "http://h/\?\?x"},
    {"http://h/\?a=1", Edit::clear_query, "", true, "http://h/"},
    {"foo:a b \?x", Edit::clear_query, "", true, "foo:a b"},
    {"http://default@127.0.0.1:8123/tarnvale\?cluster=c1&ttl=7&x=1", Edit::query, "x=1", true, "http://default@127.0.0.1:8123/tarnvale\?x=1"},
    {"foo:/x", Edit::path, "//a", true, "foo:/.//a"},
    {"http://h/x", Edit::path, "/../a", true, "http://h/a"},
    {"foo://h", Edit::path, "\?%2e/b", true, "foo://h/%3F%2e/b"},
    {"foo://h", Edit::username, "a:b", true, "foo://a%3Ab@h"},
    {"http://u:p@h/", Edit::password, "", true, "http://u@h/"},
    {"mqtt://h", Edit::query, "topic=a/b c", true, "mqtt://h\?topic=a/b%20c"},
};

using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

struct FormParseCase {
    std::string_view input;
    Pairs want;
};

inline const std::vector<FormParseCase> FORM_PARSE_CASES = {
    {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
    {"", {}},
    {"&&a&&", {{"a", ""}}},
    {"a=b=c", {{"a", "b=c"}}},
    {"+a+=+b+", {{" a ", " b "}}},
    {"%zz=%4", {{"%zz", "%4"}}},
    {"%41%42=%E4%BD%A0", {{"AB", "\344\275\240"}}},
    {"%FF=x", {{"\357\277\275", "x"}}},
    {"%e4%bd=1", {{"\357\277\275", "1"}}},
    {"topic=a%2Fb&topic=c", {{"topic", "a/b"}, {"topic", "c"}}},
    {"=x", {{"", "x"}}},
    {"a%2Bb=c%26d", {{"a+b", "c&d"}}},
    {"client_id=", {{"client_id", ""}}},
    {"x=a b&c'", {{"x", "a b"}, {"c'", ""}}},
};

struct FormSerializeCase {
    Pairs input;
    std::string_view want;
};

inline const std::vector<FormSerializeCase> FORM_SERIALIZE_CASES = {
    {{{"a", "1"}, {"b", "2"}}, "a=1&b=2"},
    {{}, ""},
    {{{"a b", "c+d"}, {"&=", "%"}}, "a+b=c%2Bd&%26%3D=%25"},
    {{{"", ""}}, "="},
    {{{"k", "\303\251*-._~!'()"}}, "k=%C3%A9*-._%7E%21%27%28%29"},
};

}  // namespace tarnwick::url::test
