#!/usr/bin/env node
// Regenerates tests/url/url_cases.hpp, the expected values of the URL tests, from the URL
// reader built into Node.js. Run by hand after changing the case lists:
//     node scripts/gen-url-cases.js > tests/url/url_cases.hpp
// Nothing in the build or in the tests runs this script; the tests use the committed file.
'use strict';

const parseCases = [
  'http://u:p%40x@h:80//a/b',
  'http://a@b@h/',
  '  http://h/x  ',
  '\t\x01 http://h/ \x1f',
  'ht\ttp://h\n/a\r/b',
  'HTTP://U:P@HOST',
  'HtTp://EXAMPLE.COM:8080/PaTh',
  'http://h:70000/',
  'http://h:65536/',
  'http://h:99999999999999999999/',
  'http://h:8a/',
  'http://h:65535/',
  'http://h:0/',
  'http://h:/',
  'https://h:443/',
  'ws://h:80',
  'wss://h:443/x',
  'ftp://h:21/',
  'ws://h:81/',
  '127.0.0.1:8123',
  'localhost:1883',
  '',
  'http:',
  'http://',
  'http://u@/',
  'http://@h/',
  'http://u:@h/',
  'http://:@h/',
  'http://a:b@h:8080/p?x=1#y',
  'file:///x',
  'file://localhost/etc',
  'file:///C|/x/../..',
  'file://host/share',
  'foo:bar',
  'foo://h/db',
  'foo://H/A\\b',
  'foo:///x',
  'foo:/a/..//b',
  'web+demo:/.//not-a-host/',
  'foo:a b ?x',
  'javascript:alert(1)',
  'mailto:x@y',
  'http://h:8123/db',
  "http://h/?x=a b&c'",
  "foo://h/?x=a b&c'",
  'mqtt://h/?topic=%zz',
  'http://h/%zz',
  'mqtt://127.0.0.1',
  'redis://127.0.0.1?protocol=resp3',
  'http://default@127.0.0.1:8123/tarnvale',
  'redis://127.0.0.1:6379,redis://127.0.0.1:6380',
  'tcp://user:pass@broker:1883?client_id=x&topic=a%2Fb',
  'mqtt://user@h',
  'mqtt://:pass@h',
  'http://0x7f.1/',
  'http://2130706433/',
  'http://0177.0.0.1/',
  'http://1.2.3.4./',
  'http://4294967295/',
  'http://0x100000000/',
  'http://1.2.3.4.5/',
  'http://256.0.0.1/',
  'http://foo.09/',
  'http://foo.0x/',
  'http://1.2.3.08/',
  'http://[::1]:8123/',
  'https://[::]/',
  'http://[0:0:0:0:0:ffff:127.0.0.1]/',
  'http://[1:2::3]/',
  'http://[1:0:0:2:0:0:0:3]/',
  'http://[1:2:3:4:5:6:7:8]/',
  'http://[::1/',
  'http://[:1]/',
  'http://[g::1]/',
  'http://[1::2::3]/',
  'http://[::1.2.3]/',
  'http://exa mple.com/',
  'http://h%20/',
  'http://%41.com/',
  'http://a<b/',
  'foo://%41/',
  'foo://a b/',
  'sc://\u00f1/',
  'http://\u00fc.com/',
  'http://\uff27\uff2f.com/',
  'http://b\u00fccher.de\u3002/',
  'http://xn--a/',
  'http://xn--tda.com/',
  'http://h/a/./b/../c/%2e%2E/d',
  'http://h\\a\\b',
  'http://h/a b/"<>`{}|^',
  'http://h/\u00e9?\u00e9#\u00e9',
  'http://h/p?q#f g<>`',
  'http://u^|:p;=@h/',
  'http://[::1]x/',
  'http://h?x',
  'foo://h?x',
  'file:/x',
  'file:x',
  'file://C:/x',
  'file://localhost',
  'http://h/..',
  'http://user:pa:ss@h',
  'http://@@h/',
  'http://:x:y@h',
  'foo://h:80/',
  'foo://127.1/',
  'http://%4A.com/',
  'http://[::127.0.0.1]/',
  'http://[A:B::C]/',
  'http://0x/',
  'http://1.0x10.3/',
  'http://a.1e/',
  'http://a.b.c.d.e.1/',
  'http://h/?q=1#a#b',
  'sc:\\x',
  'foo:a\x01b',
  'a:\t',
  "http://h/p?a=\u00e9&b='",
  'http:/h',
  'http:h',
  'http:\\\\h\\p',
  'http://h:08/',
  'http://\u00df.de/',
  'http://EXAMPLE\u3002COM/',
  'http://\u2603.net/',
  'http://\u00dc.com/',
  'http://xn--TDA.com/',
  'http://xn--.com/',
  'http://a..b/',
  'mqtt://h:1883/?client_id=a&topic=t#frag',
  'mqtt://[::1]:1884',
  'redis://:secret@127.0.0.1:6380/2?protocol=resp2',
];

const setterCases = [
  ['http://u:p%40x@h:80//a/b', 'username', ''],
  ['http://u:p%40x@h:80//a/b', 'password', ''],
  ['http://h/', 'username', 'd\u00fc d:x@y'],
  ['http://user@h', 'password', 'p@ss:w/rd'],
  ['file:///x', 'username', 'u'],
  ['file:///x', 'password', 'p'],
  ['foo:bar', 'username', 'u'],
  ['localhost:1883', 'username', ''],
  ['foo:///x', 'username', 'u'],
  ['foo://h/x', 'username', 'u'],
  ['http://h:8123/db', 'path', ''],
  ['foo://h/db', 'path', ''],
  ['foo:/db', 'path', ''],
  ['http://h/db', 'path', 'a b/../c?#'],
  ['http://h/db', 'path', '\\a\\b'],
  ['file:///x', 'path', 'C|/y'],
  ['foo:bar', 'path', 'x'],
  ['http://h/', 'query', "x=a b&c'"],
  ['foo://h/', 'query', "x=a b&c'"],
  ['http://h/', 'query', ''],
  ['http://h/', 'query', 'a\tb#c'],
  ['http://h/', 'query', '?x'],
  ['http://h/?a=1', 'clear_query', null],
  ['foo:a b ?x', 'clear_query', null],
  ['http://default@127.0.0.1:8123/tarnvale?cluster=c1&ttl=7&x=1', 'query', 'x=1'],
  ['foo:/x', 'path', '//a'],
  ['http://h/x', 'path', '/../a'],
  ['foo://h', 'path', '?%2e/b'],
  ['foo://h', 'username', 'a:b'],
  ['http://u:p@h/', 'password', ''],
  ['mqtt://h', 'query', 'topic=a/b c'],
];

const formCases = [
  'a=1&b=2',
  '',
  '&&a&&',
  'a=b=c',
  '+a+=+b+',
  '%zz=%4',
  '%41%42=%E4%BD%A0',
  '%FF=x',
  '%e4%bd=1',
  'topic=a%2Fb&topic=c',
  '=x',
  'a%2Bb=c%26d',
  'client_id=',
  'x=a b&c\'',
];

const serializeCases = [
  [['a', '1'], ['b', '2']],
  [],
  [['a b', 'c+d'], ['&=', '%']],
  [['', '']],
  [['k', '\u00e9*-._~!\'()']],
];

// C++ literal with every byte outside printable ASCII written as a three-digit octal escape.
function lit(s) {
  if (s === null || s === undefined) return 'std::nullopt';
  let out = '"';
  for (const b of Buffer.from(s, 'utf8')) {
    const c = String.fromCharCode(b);
    if (c === '"' || c === '\\') out += '\\' + c;
    else if (b === 0x3f) out += '\\?';  // no trigraphs
    else if (b >= 0x20 && b < 0x7f) out += c;
    else out += '\\' + b.toString(8).padStart(3, '0');
  }
  return out + '"';
}

function components(u) {
  const href = u.href;
  const hasHost = href.startsWith(u.protocol + '//');
  const noHash = u.hash ? href.slice(0, href.length - u.hash.length) : (href.endsWith('#') ? href.slice(0, -1) : href);
  const fragment = u.hash ? u.hash.slice(1) : (href.endsWith('#') ? '' : null);
  const query = u.search ? u.search.slice(1) : (noHash.endsWith('?') ? '' : null);
  return {
    href, scheme: u.protocol.slice(0, -1), username: u.username, password: u.password,
    host: hasHost ? u.hostname : null, port: u.port === '' ? null : u.port, path: u.pathname, query, fragment,
  };
}

const out = [];
out.push('// Expected values of the URL and form-urlencoded tests, produced by a reference URL reader');
out.push('// (scripts/gen-url-cases.js, run by hand). Generated: edit the script, not this file.');
out.push('#pragma once');
out.push('');
out.push('#include <optional>');
out.push('#include <string_view>');
out.push('#include <utility>');
out.push('#include <vector>');
out.push('');
out.push('namespace tarnwick::url::test {');
out.push('');
out.push('struct ParseCase {');
out.push('    std::string_view input;');
out.push('    bool ok;');
out.push('    std::string_view href, scheme, username, password;');
out.push('    std::optional<std::string_view> host;');
out.push('    std::optional<int> port;');
out.push('    std::string_view path;');
out.push('    std::optional<std::string_view> query, fragment;');
out.push('};');
out.push('');
out.push('inline const std::vector<ParseCase> PARSE_CASES = {');
for (const input of parseCases) {
  let u;
  try { u = new URL(input); } catch (e) { u = null; }
  if (!u) {
    out.push(`    {${lit(input)}, false, "", "", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},`);
    continue;
  }
  const c = components(u);
  out.push(`    {${lit(input)}, true, ${lit(c.href)}, ${lit(c.scheme)}, ${lit(c.username)}, ${lit(c.password)}, ` +
           `${lit(c.host)}, ${c.port === null ? 'std::nullopt' : c.port}, ${lit(c.path)}, ${lit(c.query)}, ${lit(c.fragment)}},`);
}
out.push('};');
out.push('');
out.push('enum class Edit { username, password, path, query, clear_query };');
out.push('');
out.push('struct EditCase {');
out.push('    std::string_view input;');
out.push('    Edit edit;');
out.push('    std::string_view value;');
out.push('    bool ok;  // false: the URL refuses credentials and stays as it was');
out.push('    std::string_view href;');
out.push('};');
out.push('');
out.push('inline const std::vector<EditCase> EDIT_CASES = {');
for (const [input, edit, value] of setterCases) {
  const u = new URL(input);
  const c = components(u);
  let ok = true;
  if (edit === 'username' || edit === 'password') {
    ok = c.host !== null && c.host !== '' && c.scheme !== 'file';
    u[edit] = value;
  } else if (edit === 'path') {
    u.pathname = value;
  } else if (edit === 'query') {
    u.search = '?' + value;
  } else {
    u.search = '';
  }
  out.push(`    {${lit(input)}, Edit::${edit}, ${lit(value === null ? '' : value)}, ${ok}, ${lit(u.href)}},`);
}
out.push('};');
out.push('');
out.push('using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;');
out.push('');
out.push('struct FormParseCase {');
out.push('    std::string_view input;');
out.push('    Pairs want;');
out.push('};');
out.push('');
out.push('inline const std::vector<FormParseCase> FORM_PARSE_CASES = {');
for (const input of formCases) {
  const pairs = [...new URLSearchParams(input)].map(([k, v]) => `{${lit(k)}, ${lit(v)}}`);
  out.push(`    {${lit(input)}, {${pairs.join(', ')}}},`);
}
out.push('};');
out.push('');
out.push('struct FormSerializeCase {');
out.push('    Pairs input;');
out.push('    std::string_view want;');
out.push('};');
out.push('');
out.push('inline const std::vector<FormSerializeCase> FORM_SERIALIZE_CASES = {');
for (const pairs of serializeCases) {
  const text = new URLSearchParams(pairs).toString();
  out.push(`    {{${pairs.map(([k, v]) => `{${lit(k)}, ${lit(v)}}`).join(', ')}}, ${lit(text)}},`);
}
out.push('};');
out.push('');
out.push('}  // namespace tarnwick::url::test');
console.log(out.join('\n'));
