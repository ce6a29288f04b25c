// URLs: RFC 3986 parsing, reference resolution, file-system paths and the
// path operations.
#include "Kelvane/KRURL.h"

#include "KRStringPrivate.h"
#include "Kelvane/KRHex.h"

#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

namespace kr {

using Component = URL::Component;
using Parts = URL::Parts;

namespace {

// ---- Character classes ---------------------------------------------------------

enum : uint8_t {
  // Each class is a separate bit, so one table lookup can test a character against a combination
  // of classes.
  kUnreserved = 1,  // ALPHA DIGIT - . _ ~
  kSubDelim = 2,    // ! $ & ' ( ) * + , ; =
  kColon = 4,
  kAt = 8,
  kSlash = 16,
  kQuestion = 32,
};
// '?' is left out because it ends a path. Queries and fragments may contain it, so kQueryChars
// adds it back.
constexpr uint8_t kPathChars = kUnreserved | kSubDelim | kColon | kAt | kSlash;
constexpr uint8_t kQueryChars = kPathChars | kQuestion;

// Built at compile time. A byte that no loop or assignment sets keeps 0 and matches no mask. That
// covers '%', '#', '[', ']', the space, control characters and every byte from 0x80 up, so
// non-ASCII text must be percent-escaped before it can pass parse().
struct CharTable {
  uint8_t bits[256] = {};
  constexpr CharTable() {
    for (int c = 'a'; c <= 'z'; ++c) bits[c] = kUnreserved;
    for (int c = 'A'; c <= 'Z'; ++c) bits[c] = kUnreserved;
    for (int c = '0'; c <= '9'; ++c) bits[c] = kUnreserved;
    for (char c : {'-', '.', '_', '~'}) bits[uint8_t(c)] = kUnreserved;
    for (char c : {'!', '$', '&', '\'', '(', ')', '*', '+', ',', ';', '='}) bits[uint8_t(c)] = kSubDelim;
    bits[uint8_t(':')] = kColon;
    bits[uint8_t('@')] = kAt;
    bits[uint8_t('/')] = kSlash;
    bits[uint8_t('?')] = kQuestion;
  }
};
constexpr CharTable kChars;

// The cast matters where char is signed: a byte such as 0xC3 would otherwise give a negative
// index.
inline bool is(char c, uint8_t mask) { return (kChars.bits[uint8_t(c)] & mask) != 0; }
inline bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool isDigitChar(char c) { return c >= '0' && c <= '9'; }

// Every character is in the class or a well-formed percent escape.
bool onlyChars(std::string_view s, uint8_t mask) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // An escape needs two more characters. In "%4", i + 2 is 2 and the size is 2, so it is
      // refused. In "%41" the size is 3 and both digits can be read.
      if (i + 2 >= s.size() || kr::hexDigitValue(s[i + 1]) < 0 || kr::hexDigitValue(s[i + 2]) < 0) return false;
      i += 2;
    } else if (!is(s[i], mask)) {
      return false;
    }
  }
  return true;
}

// The first character must be a letter, so "1a:b" is refused. The empty scheme of ":b" is refused
// as well.
bool validScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s)
    if (!isAlpha(c) && !isDigitChar(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20) || isAlpha(a[i]) != isAlpha(b[i])) return false;
  return true;
}

// IP-literal = "[" ( IPv6address / IPvFuture ) "]", checked for its alphabet.
bool validIPLiteral(std::string_view s) {
  if (s.empty()) return false;
  if (s[0] == 'v' || s[0] == 'V') {
    size_t dot = s.find('.');
    // dot < 2 demands at least one hex digit between the "v" and the dot, and the last test at
    // least one character after it: "v1.x" passes, "v.x" and "v1." do not.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 >= s.size()) return false;
    for (size_t i = 1; i < dot; ++i)
      if (kr::hexDigitValue(s[i]) < 0) return false;
    for (size_t i = dot + 1; i < s.size(); ++i)
      if (!is(s[i], kUnreserved | kSubDelim | kColon)) return false;
    return true;
  }
  for (char c : s)
    if (kr::hexDigitValue(c) < 0 && c != ':' && c != '.') return false;
  // Without a colon this would be a bracketed IPv4 address or a bare hex number. The number and
  // length of the groups are not checked.
  return s.find(':') != std::string_view::npos;
}

// The host of an authority (after any userinfo), without its port.
std::string_view hostOf(std::string_view authority) {
  size_t at = authority.find('@');
  std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
  // A bracketed address has colons of its own, so its end is found by "]" and not by the first
  // ":". If the "]" is missing, everything is returned, and validAuthority then refuses it because
  // it does not end in "]".
  if (!hostPort.empty() && hostPort[0] == '[') {
    size_t close = hostPort.find(']');
    return close == std::string_view::npos ? hostPort : hostPort.substr(0, close + 1);
  }
  return hostPort.substr(0, hostPort.find(':'));
}

// Checks userinfo, host and port in turn. The userinfo is cut off first, so that host is a prefix
// of a and rest is exactly what follows it. A second "@" breaks that alignment and ends in a
// refusal.
bool validAuthority(std::string_view a) {
  size_t at = a.find('@');
  if (at != std::string_view::npos) {
    if (!onlyChars(a.substr(0, at), kUnreserved | kSubDelim | kColon)) return false;
    a = a.substr(at + 1);
  }
  std::string_view host = hostOf(a);
  std::string_view rest = a.substr(host.size());
  if (!host.empty() && host[0] == '[') {
    if (host.size() < 2 || host.back() != ']' || !validIPLiteral(host.substr(1, host.size() - 2))) return false;
  } else if (!onlyChars(host, kUnreserved | kSubDelim)) {
    return false;
  }
  // The port is optional, and so are its digits: "h", "h:" and "h:80" are all accepted. The port
  // has no upper limit here.
  if (rest.empty()) return true;
  if (rest[0] != ':') return false;
  for (char c : rest.substr(1))
    if (!isDigitChar(c)) return false;
  return true;
}

// A span of size 0 still counts as present. This is what separates "a?" (empty query) from "a" (no
// query), a difference that compose() and resolve() preserve.
Component span(size_t begin, size_t end) { return Component{begin, end - begin, true}; }

// The offsets only make sense against the very string that was parsed. The result borrows from s
// and must not outlive it.
inline std::string_view text(std::string_view s, const Component& c) { return s.substr(c.begin, c.size); }

// Splits a URI reference (RFC 3986 appendix B) and checks every component.
bool parse(std::string_view s, Parts& p) {
  p = Parts();
  const size_t npos = std::string_view::npos, n = s.size();
  size_t i = 0;
  size_t k = s.find_first_of(":/?#");
  if (k != npos && s[k] == ':') {
    // A colon before any "/", "?" or "#" ends a scheme; a relative reference
    // cannot have one in its first segment.
    if (!validScheme(s.substr(0, k))) return false;
    p.scheme = span(0, k);
    i = k + 1;
  }
  if (s.substr(i, 2) == "//") {
    size_t end = s.find_first_of("/?#", i + 2);
    if (end == npos) end = n;
    p.authority = span(i + 2, end);
    if (!validAuthority(text(s, p.authority))) return false;
    i = end;
  }
  size_t end = s.find_first_of("?#", i);
  if (end == npos) end = n;
  // The path is marked present even when it is empty, unlike the other four components.
  p.path = span(i, end);
  if (!onlyChars(text(s, p.path), kPathChars)) return false;
  i = end;
  if (i < n && s[i] == '?') {
    end = s.find('#', i + 1);
    if (end == npos) end = n;
    p.query = span(i + 1, end);
    if (!onlyChars(text(s, p.query), kQueryChars)) return false;
    i = end;
  }
  if (i < n && s[i] == '#') {
    p.fragment = span(i + 1, n);
    // '#' is in no character class, so a second "#" makes the whole reference invalid.
    if (!onlyChars(text(s, p.fragment), kQueryChars)) return false;
  }
  return true;
}

// The pieces of a reference to recompose (RFC 3986 section 5.3); a null
// pointer is an absent component.
struct Pieces {
  std::string_view scheme, authority, path, query, fragment;
  bool hasScheme = false, hasAuthority = false, hasQuery = false, hasFragment = false;
};

Pieces piecesOf(std::string_view s, const Parts& p) {
  Pieces r;
  r.scheme = text(s, p.scheme);
  r.authority = text(s, p.authority);
  r.path = text(s, p.path);
  r.query = text(s, p.query);
  r.fragment = text(s, p.fragment);
  r.hasScheme = p.scheme.present;
  r.hasAuthority = p.authority.present;
  r.hasQuery = p.query.present;
  r.hasFragment = p.fragment.present;
  return r;
}

std::string compose(const Pieces& c) {
  std::string out;
  if (c.hasScheme) out.append(c.scheme).append(":");
  if (c.hasAuthority) {
    out.append("//").append(c.authority);
    // Without the slash the path would run into the host: "//h" and "a" would become "//ha".
    if (!c.path.empty() && c.path[0] != '/') out += '/';
  } else if (c.path.substr(0, 2) == "//") {
    out.append("/.");  // keeps the path from reading as an authority
  } else if (!c.hasScheme && c.path.substr(0, c.path.find('/')).find(':') != std::string_view::npos) {
    out.append("./");  // keeps the first segment from reading as a scheme
  }
  out.append(c.path);
  if (c.hasQuery) out.append("?").append(c.query);
  if (c.hasFragment) out.append("#").append(c.fragment);
  return out;
}

// Resolves "." and ".." segments. In RFC mode (reference resolution, RFC 3986
// section 5.2.4) empty segments stay and ".." above the start is dropped; in
// standardising mode empty segments go too and a relative path keeps its
// leading "..".
std::string removeDotSegments(std::string_view path, bool standardize) {
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string_view> segments;
  bool trailingSlash = false;
  // Skipping the leading "/" keeps it from being taken for an empty first segment; it is put back
  // when out is built.
  size_t i = absolute ? 1 : 0;
  for (;;) {
    size_t end = path.find('/', i);
    const bool last = end == std::string_view::npos;
    std::string_view seg = path.substr(i, last ? std::string_view::npos : end - i);
    trailingSlash = false;
    if (seg == ".") {
      // A final "." or ".." names a directory, so the result ends in a slash: "/a/b/.." becomes
      // "/a/" and not "/a".
      trailingSlash = last;
    } else if (seg == "..") {
      if (standardize && !absolute && (segments.empty() || segments.back() == ".."))
        segments.push_back(seg);
      else if (!segments.empty())
        segments.pop_back();
      trailingSlash = last;
    } else if (seg.empty() && (last || standardize)) {
      // An empty last segment only means that the path ended in "/". It is remembered as a flag
      // and not pushed, or the join would have to treat it specially.
      trailingSlash = last;
    } else {
      segments.push_back(seg);
    }
    if (last) break;
    i = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < segments.size(); ++k) {
    if (k) out += '/';
    out.append(segments[k]);
  }
  // With no segments left, an absolute path is already "/", and a relative one must stay empty: a
  // slash here would turn it into an absolute path.
  if (trailingSlash && !segments.empty()) out += '/';
  return out;
}

// RFC 3986 section 5.2.2 (strict: a reference with a scheme is never merged).
std::string resolve(std::string_view base, const Parts& bp, std::string_view ref, const Parts& rp) {
  Pieces b = piecesOf(base, bp), r = piecesOf(ref, rp), t;
  // Owns the text that t.path points to, so it has to stay alive until compose() returns.
  std::string path;
  if (r.hasAuthority) {
    t.hasAuthority = true;
    t.authority = r.authority;
    path = removeDotSegments(r.path, false);
    t.hasQuery = r.hasQuery;
    t.query = r.query;
  } else {
    if (r.path.empty()) {
      path = std::string(b.path);
      t.hasQuery = r.hasQuery || b.hasQuery;
      t.query = r.hasQuery ? r.query : b.query;
    } else {
      if (r.path[0] == '/') {
        path = removeDotSegments(r.path, false);
      } else if (b.hasAuthority && b.path.empty()) {
        path = removeDotSegments("/" + std::string(r.path), false);
      } else {
        // The base's last segment is replaced by the reference. "/b/c/d" and "../g" merge to
        // "/b/c/../g", which reduces to "/b/g".
        size_t slash = b.path.rfind('/');
        std::string merged = slash == std::string_view::npos ? "" : std::string(b.path.substr(0, slash + 1));
        path = removeDotSegments(merged + std::string(r.path), false);
      }
      t.hasQuery = r.hasQuery;
      t.query = r.query;
    }
    t.hasAuthority = b.hasAuthority;
    t.authority = b.authority;
  }
  t.hasScheme = b.hasScheme;
  t.scheme = b.scheme;
  t.path = path;
  t.hasFragment = r.hasFragment;
  t.fragment = r.fragment;
  return compose(t);
}

// ---- Percent encoding ---------------------------------------------------------------

// Path bytes as URL text: path characters stay, everything else (and "%") is
// escaped. With escapeFirstColons, colons of the first segment are escaped
// too, so that a relative path never reads as a scheme.
std::string encodePath(std::string_view bytes, bool escapeFirstColons) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  bool firstSegment = escapeFirstColons;
  for (char c : bytes) {
    if (c == '/') firstSegment = false;
    if (is(c, kPathChars) && !(c == ':' && firstSegment)) {
      out += c;
    } else {
      out += '%';
      out += kHex[uint8_t(c) >> 4];
      out += kHex[uint8_t(c) & 15];
    }
  }
  return out;
}

// Decodes the escapes, except those that decode to a character of `keep`.
std::string decodePercent(std::string_view s, std::string_view keep = {}) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = kr::hexDigitValue(s[i + 1]), lo = kr::hexDigitValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        char c = char(hi << 4 | lo);
        if (keep.find(c) == std::string_view::npos) {
          out += c;
          i += 2;
          continue;
        }
      }
    }
    out += s[i];
  }
  return out;
}

// ---- Paths ------------------------------------------------------------------------

// A path as directory part, last component and whether a "/" follows it.
struct PathSplit {
  std::string_view head;  // up to and including the "/" before the last component
  std::string_view last;
  bool trailingSlash = false;
};

// "/a/b/" gives head "/a/", last "b" and trailingSlash set. "/" gives head "/" and an empty last,
// and an empty path leaves both empty, so callers tell root from empty by head. The views borrow
// from path.
PathSplit splitPath(std::string_view path) {
  PathSplit r;
  std::string_view core = path;
  while (core.size() > 1 && core.back() == '/') {
    core.remove_suffix(1);
    r.trailingSlash = true;
  }
  if (core == "/") {
    r.head = core;
    return r;
  }
  size_t slash = core.rfind('/');
  r.head = slash == std::string_view::npos ? std::string_view() : core.substr(0, slash + 1);
  r.last = slash == std::string_view::npos ? core : core.substr(slash + 1);
  return r;
}

// Byte ranges of the extension rule (see _KRGetPathExtensionRangesFromPathComponent).
bool extensionBefore(std::string_view name, size_t end, size_t& dot) {
  if (end < 3) return false;
  size_t d = name.rfind('.', end - 1);
  if (d == std::string_view::npos || d == 0 || d + 1 >= end) return false;
  if (name.substr(d + 1, end - d - 1).find_first_of(" /") != std::string_view::npos) return false;
  dot = d;
  return true;
}

struct ExtensionRanges {
  size_t primaryDot = 0, secondaryDot = 0;
  bool primary = false, secondary = false;
};

// The second search stops at the primary dot. For "archive.tar.gz" the primary dot is at 11 and
// the secondary one at 7, which delimit "gz" and "tar".
ExtensionRanges extensionRanges(std::string_view name) {
  ExtensionRanges r;
  r.primary = extensionBefore(name, name.size(), r.primaryDot);
  if (r.primary) r.secondary = extensionBefore(name, r.primaryDot, r.secondaryDot);
  return r;
}

std::string currentDirectory() {
  std::string buf(256, '\0');
  for (;;) {
    if (getcwd(buf.data(), buf.size())) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    // ERANGE means that the buffer was too small, so its size is doubled and the call repeated.
    // Any other error, or a buffer already above 1 MiB, gives an empty string, which fileURL
    // treats as failure.
    if (errno != ERANGE || buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

// ---- The object ----------------------------------------------------------------------

struct URLImpl {
  // Parses the string (kept as given) and resolves it against the base.
  static URL* make(Ref<KRStringRef> string, KRURLRef base) {
    if (!string) return nullptr;
    Parts rp;
    if (!parse(string->utf8(), rp)) return nullptr;
    // A reference with a scheme is complete in itself, so the base is dropped and base() is null
    // for it.
    if (rp.scheme.present) base = nullptr;
    Ref<KRStringRef> absolute = string;
    Parts ap = rp;
    if (base) {
      // Resolving against the base's absolute string lets a base have a base of its own.
      absolute = makeString(resolve(base->absoluteString()->utf8(), base->parts(), string->utf8(), rp));
      // Composing moves the components, so the offsets in rp do not fit the new string and it is
      // parsed afresh.
      if (!absolute || !parse(absolute->utf8(), ap)) return nullptr;
    }
    return new (std::nothrow) URL(std::move(string), Ref<KRURLRef>(base), std::move(absolute), ap);
  }

  static URL* make(std::string_view s, KRURLRef base) { return make(makeString(s), base); }

  // The string and components a path operation works on: a relative URL's own
  // path when it has one (the result keeps the base), else the absolute URL.
  struct Target {
    std::string_view s;
    Parts parts;
    KRURLRef base = nullptr;
  };
  static Target target(const URL* u) {
    Target t;
    if (u->base()) {
      Parts own;
      parse(u->string()->utf8(), own);
      // A relative URL such as "?q" has no path of its own to edit. The operation then falls
      // through to the absolute URL, and its result has no base.
      if (own.path.size) return {u->string()->utf8(), own, u->base()};
    }
    t.s = u->absoluteString()->utf8();
    t.parts = u->parts();
    return t;
  }
  // Replaces only the path, so query and fragment survive the path operations. The path must
  // already be percent-escaped; the recomposed text goes through parse() again and the result is
  // null if that fails.
  static URL* withPath(const Target& t, std::string_view path) {
    Pieces p = piecesOf(t.s, t.parts);
    p.path = path;
    return make(compose(p), t.base);
  }
  // The target with a new (decoded) last path component.
  static URL* withLastComponent(const Target& t, const PathSplit& split, std::string_view name) {
    // Only name is encoded, since head is still in its escaped form. A first-segment colon matters
    // only when nothing precedes the name: "a:b" is then written "a%3Ab".
    std::string path = std::string(split.head) + encodePath(name, split.head.empty() && !t.parts.scheme.present);
    if (split.trailingSlash) path += '/';
    return withPath(t, path);
  }

  // A file URL for path bytes; a relative path is relative to the base, or to
  // the working directory without one.
  static URL* fileURL(std::string_view path, bool isDirectory, KRURLRef base) {
    // A NUL cannot be part of a POSIX path, and the later p.back() and p[0] rely on the path not
    // being empty.
    if (path.empty() || path.find('\0') != std::string_view::npos) return nullptr;
    std::string p(path);
    if (isDirectory) {
      if (p.back() != '/') p += '/';
    } else {
      while (p.size() > 1 && p.back() == '/') p.pop_back();
    }
    // An absolute path needs no base, so any base passed in is ignored.
    if (p[0] == '/') return make("file://" + encodePath(p, false), nullptr);
    Ref<KRURLRef> cwd;
    if (!base) {
      std::string dir = currentDirectory();
      if (dir.empty() || dir[0] != '/') return nullptr;
      // The recursion is one level deep because dir starts with "/". Passing true adds the final
      // slash that merging depends on: "x" against "/w/" gives "/w/x", but against "/w" it would
      // give "/x".
      cwd = adopt<KRURLRef>(fileURL(dir, true, nullptr));
      if (!cwd) return nullptr;
      base = cwd;
    }
    return make(encodePath(p, true), base);
  }

  // The decoded path of a local file URL (or a reference without scheme).
  static bool fileSystemPath(const URL* u, bool resolveAgainstBase, std::string& out) {
    std::string_view s = resolveAgainstBase ? u->absoluteString()->utf8() : u->string()->utf8();
    Parts p = u->parts();
    // The stored parts describe the absolute string, so the unresolved text needs its own offsets.
    // The return value can be ignored because make() has already parsed this string successfully.
    if (!resolveAgainstBase) parse(s, p);
    if (p.scheme.present && !equalsIgnoringASCIICase(text(s, p.scheme), "file")) return false;
    std::string_view authority = text(s, p.authority);
    // The whole authority is compared, so a port or userinfo makes the URL non-local too.
    if (!authority.empty() && !equalsIgnoringASCIICase(authority, "localhost")) return false;
    out = decodePercent(text(s, p.path));
    // Checked after decoding, because "%00" becomes a NUL only then and would cut the path short
    // for C callers.
    if (out.empty() || out.find('\0') != std::string::npos) return false;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return true;
  }
};

URL::URL(Ref<KRStringRef> string, Ref<KRURLRef> base, Ref<KRStringRef> absolute, const Parts& parts) noexcept
    : Object(staticTypeID()),
      string_(std::move(string)),
      base_(std::move(base)),
      absolute_(std::move(absolute)),
      parts_(parts) {}

URL::~URL() = default;

KRTypeID URL::staticTypeID() noexcept {
  static KRTypeID id = registerBuiltinClass("KRURL");
  return id;
}

bool URL::equals(const Object& other) const noexcept {
  auto& o = static_cast<const URL&>(other);
  return KREqual(string_, o.string_) && KREqual(base_.get(), o.base_.get());
}

// Uses the same two fields as equals(), which must stay in step. Multiplying the base's hash keeps
// it from simply cancelling out when the string and the base hash alike.
KRHashCode URL::hash() const noexcept {
  KRHashCode h = string_->hash();
  return base_ ? h ^ (base_->hash() * 0x9E3779B97F4A7C15ull) : h;
}

KRStringRef URL::copyDescription() const {
  if (!base_) return KRStringCreateCopy(nullptr, string_);
  Ref<KRStringRef> baseText = adopt(base_->copyDescription());
  std::string s(string_->utf8());
  s.append(" -- ").append(baseText->utf8());
  return makeString(s).leak();
}

}  // namespace kr

using kr::URL;
using kr::URLImpl;

KRTypeID KRURLGetTypeID(void) { return URL::staticTypeID(); }

KRURLRef KRURLCreateWithString(KRAllocatorRef alloc, KRStringRef string, KRURLRef baseURL) {
  if (!string) return nullptr;
  return URLImpl::make(kr::adopt(KRStringCreateCopy(alloc, string)), baseURL);
}

KRURLRef KRURLCreateWithBytes(KRAllocatorRef alloc, const uint8_t* bytes, KRIndex length, KRStringEncoding encoding,
                              KRURLRef baseURL) {
  return URLImpl::make(kr::adopt(KRStringCreateWithBytes(alloc, bytes, length, encoding, FALSE)), baseURL);
}

KRURLRef KRURLCreateAbsoluteURLWithBytes(KRAllocatorRef alloc, const uint8_t* bytes, KRIndex length,
                                         KRStringEncoding encoding, KRURLRef baseURL, Boolean) {
  // The Ref gives up the intermediate URL on return, while KRURLCopyAbsoluteURL hands the caller a
  // reference of its own, even when it returns the same object.
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithBytes(alloc, bytes, length, encoding, baseURL));
  return url ? KRURLCopyAbsoluteURL(url) : nullptr;
}

KRURLRef KRURLCreateWithFileSystemPath(KRAllocatorRef, KRStringRef filePath, KRURLPathStyle pathStyle,
                                       Boolean isDirectory) {
  if (!filePath || pathStyle != kKRURLPOSIXPathStyle) return nullptr;
  return URLImpl::fileURL(filePath->utf8(), isDirectory, nullptr);
}

KRURLRef KRURLCreateFromFileSystemRepresentation(KRAllocatorRef alloc, const uint8_t* buffer, KRIndex bufLen,
                                                 Boolean isDirectory) {
  return KRURLCreateFromFileSystemRepresentationRelativeToBase(alloc, buffer, bufLen, isDirectory, nullptr);
}

KRURLRef KRURLCreateFromFileSystemRepresentationRelativeToBase(KRAllocatorRef, const uint8_t* buffer, KRIndex bufLen,
                                                               Boolean isDirectory, KRURLRef baseURL) {
  if (!buffer || bufLen <= 0) return nullptr;
  return URLImpl::fileURL(std::string_view(reinterpret_cast<const char*>(buffer), size_t(bufLen)), isDirectory,
                          baseURL);
}

KRURLRef KRURLCreateFilePathURL(KRAllocatorRef, KRURLRef url, KRErrorRef* error) {
  if (error) *error = nullptr;
  if (!url) return nullptr;
  std::string_view s = url->absoluteString()->utf8();
  const URL::Parts& p = url->parts();
  if (!p.scheme.present || !kr::equalsIgnoringASCIICase(kr::text(s, p.scheme), "file")) return nullptr;
  std::string path(kr::text(s, p.path));
  if (path.empty()) path = "/";
  return URLImpl::make("file://" + path, nullptr);
}

KRURLRef KRURLCopyAbsoluteURL(KRURLRef url) {
  if (!url) return nullptr;
  if (!url->base()) {
    // A URL without a base is already absolute, so the same object is returned with an extra
    // reference. The caller releases the result in either case.
    url->retain();
    return url;
  }
  return URLImpl::make(kr::Ref<KRStringRef>(url->absoluteString()), nullptr);
}

KRStringRef KRURLGetString(KRURLRef url) { return url ? url->string() : nullptr; }

KRURLRef KRURLGetBaseURL(KRURLRef url) { return url ? url->base() : nullptr; }

Boolean KRURLGetFileSystemRepresentation(KRURLRef url, Boolean resolveAgainstBase, uint8_t* buffer,
                                         KRIndex maxBufLen) {
  std::string path;
  if (!url || !buffer || maxBufLen <= 0 || !URLImpl::fileSystemPath(url, resolveAgainstBase, path)) return FALSE;
  // ">=" leaves room for the terminating NUL: "/a" needs a buffer of 3 bytes. On failure the
  // buffer is not touched.
  if (path.size() >= size_t(maxBufLen)) return FALSE;
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return TRUE;
}

KRStringRef KRURLCopyFileSystemPath(KRURLRef url, KRURLPathStyle pathStyle) {
  std::string path;
  if (!url || pathStyle != kKRURLPOSIXPathStyle || !URLImpl::fileSystemPath(url, true, path)) return nullptr;
  return kr::makeString(path).leak();
}

namespace {

// A component of the absolute URL as a string; NULL when absent (or, with
// nonEmpty, empty).
KRStringRef copyComponent(KRURLRef url, URL::Component URL::Parts::*which, bool nonEmpty = false) {
  if (!url) return nullptr;
  const URL::Component& c = url->parts().*which;
  if (!c.present || (nonEmpty && c.size == 0)) return nullptr;
  return kr::makeString(kr::text(url->absoluteString()->utf8(), c)).leak();
}

// A null leaveEscaped means no decoding at all. Otherwise escapes are decoded except for the
// listed characters: "a%26b%20c" with "&" gives "a%26b c".
KRStringRef copyDecoded(KRURLRef url, URL::Component URL::Parts::*which, KRStringRef leaveEscaped) {
  if (!leaveEscaped || !url || !(url->parts().*which).present) return copyComponent(url, which);
  std::string_view raw = kr::text(url->absoluteString()->utf8(), url->parts().*which);
  return kr::makeString(kr::decodePercent(raw, leaveEscaped->utf8())).leak();
}

}  // namespace

KRStringRef KRURLCopyScheme(KRURLRef url) { return copyComponent(url, &URL::Parts::scheme); }

KRStringRef KRURLCopyNetLocation(KRURLRef url) { return copyComponent(url, &URL::Parts::authority, true); }

KRStringRef KRURLCopyPath(KRURLRef url) { return copyComponent(url, &URL::Parts::path); }

KRStringRef KRURLCopyQueryString(KRURLRef url, KRStringRef charactersToLeaveEscaped) {
  return copyDecoded(url, &URL::Parts::query, charactersToLeaveEscaped);
}

KRStringRef KRURLCopyFragment(KRURLRef url, KRStringRef charactersToLeaveEscaped) {
  return copyDecoded(url, &URL::Parts::fragment, charactersToLeaveEscaped);
}

KRStringRef KRURLCopyHostName(KRURLRef url) {
  if (!url || !url->parts().authority.present) return nullptr;
  std::string_view host = kr::hostOf(kr::text(url->absoluteString()->utf8(), url->parts().authority));
  // The brackets are URL syntax and not part of the address: "[::1]:80" gives "::1".
  if (host.size() >= 2 && host[0] == '[') host = host.substr(1, host.size() - 2);
  if (host.empty()) return nullptr;
  return kr::makeString(kr::decodePercent(host)).leak();
}

KRStringRef KRURLCopyLastPathComponent(KRURLRef url) {
  if (!url) return nullptr;
  kr::PathSplit split = kr::splitPath(kr::text(url->absoluteString()->utf8(), url->parts().path));
  // The root has no last component and is reported as "/". A URL with an empty path gives an empty
  // string instead.
  if (split.last.empty() && split.head == "/") return KRStringCreateCopy(nullptr, KRSTR("/"));
  return kr::makeString(kr::decodePercent(split.last)).leak();
}

KRStringRef KRURLCopyPathExtension(KRURLRef url) {
  if (!url) return nullptr;
  // Splitting comes before decoding, so an escaped slash ("%2F") does not divide the component,
  // while an escaped dot ("%2E") can start an extension.
  std::string name = kr::decodePercent(kr::splitPath(kr::text(url->absoluteString()->utf8(), url->parts().path)).last);
  kr::ExtensionRanges r = kr::extensionRanges(name);
  if (!r.primary) return nullptr;
  return kr::makeString(std::string_view(name).substr(r.primaryDot + 1)).leak();
}

Boolean KRURLHasDirectoryPath(KRURLRef url) {
  if (!url) return FALSE;
  std::string_view path = kr::text(url->absoluteString()->utf8(), url->parts().path);
  // Goes by the spelling of the URL alone; the file system is not consulted.
  return !path.empty() && path.back() == '/';
}

KRURLRef KRURLCreateCopyAppendingPathComponent(KRAllocatorRef, KRURLRef url, KRStringRef pathComponent,
                                               Boolean isDirectory) {
  if (!url || !pathComponent) return nullptr;
  URLImpl::Target t = URLImpl::target(url);
  std::string path(kr::text(t.s, t.parts.path));
  if (path.empty() ? t.parts.authority.present : path.back() != '/') path += '/';
  path += kr::encodePath(pathComponent->utf8(), path.empty() && !t.parts.scheme.present);
  if (isDirectory && path.back() != '/') path += '/';
  return URLImpl::withPath(t, path);
}

KRURLRef KRURLCreateCopyDeletingLastPathComponent(KRAllocatorRef, KRURLRef url) {
  if (!url) return nullptr;
  URLImpl::Target t = URLImpl::target(url);
  std::string_view path = kr::text(t.s, t.parts.path);
  kr::PathSplit split = kr::splitPath(path);
  std::string result;
  // The root is its own parent, and an empty path after an authority stands for the root.
  if (split.last.empty() && (split.head == "/" || t.parts.authority.present)) {
    result = "/";
  } else if (split.last == "..") {
    // The last ".." cannot just be removed, because that would lead down instead of up. The parent
    // of "/a/.." is written "/a/../../"; the dots are left unresolved.
    result = std::string(split.head) + "../../";
  } else if (split.last == "." || split.last.empty()) {
    // "." names the directory itself, so its parent is one level up: "/a/." becomes "/a/../".
    result = std::string(split.head) + "../";
  } else {
    // For a lone "b" the result is "./" and not an empty path, because an empty reference path
    // would resolve to the base's own path.
    result = split.head.empty() ? "./" : std::string(split.head);
  }
  return URLImpl::withPath(t, result);
}

KRURLRef KRURLCreateCopyAppendingPathExtension(KRAllocatorRef, KRURLRef url, KRStringRef extension) {
  if (!url || !extension) return nullptr;
  std::string_view ext = extension->utf8();
  // A slash would split the component in two, and a name ending in a dot has no extension under
  // the rule in extensionBefore.
  if (ext.empty() || ext.back() == '.' || ext.find('/') != std::string_view::npos) return nullptr;
  URLImpl::Target t = URLImpl::target(url);
  kr::PathSplit split = kr::splitPath(kr::text(t.s, t.parts.path));
  if (split.last.empty()) return nullptr;
  // The name is decoded first because withLastComponent encodes it again: "a%20b" with "txt"
  // becomes "a b.txt" and then "a%20b.txt". The extension is escaped in the same step.
  std::string name = kr::decodePercent(split.last);
  name.append(".").append(ext);
  return URLImpl::withLastComponent(t, split, name);
}

KRURLRef KRURLCreateCopyDeletingPathExtension(KRAllocatorRef, KRURLRef url) {
  if (!url) return nullptr;
  URLImpl::Target t = URLImpl::target(url);
  kr::PathSplit split = kr::splitPath(kr::text(t.s, t.parts.path));
  std::string name = kr::decodePercent(split.last);
  kr::ExtensionRanges r = kr::extensionRanges(name);
  // With nothing to remove, the same URL is returned with an added reference, so the caller owns
  // one either way.
  if (!r.primary) {
    url->retain();
    return url;
  }
  // Only the primary extension goes: "a.tar.gz" becomes "a.tar". A trailing slash is kept through
  // split.
  name.resize(r.primaryDot);
  return URLImpl::withLastComponent(t, split, name);
}

KRURLRef KRURLCreateCopyStandardizedPath(KRAllocatorRef, KRURLRef url) {
  if (!url) return nullptr;
  URLImpl::Target t = URLImpl::target(url);
  return URLImpl::withPath(t, kr::removeDotSegments(kr::text(t.s, t.parts.path), true));
}

void _KRGetPathExtensionRangesFromPathComponent(KRStringRef component, KRRange* primary, KRRange* secondary) {
  // Both outputs are optional and are set before anything can return, so the caller never reads
  // uninitialised ranges.
  if (primary) *primary = KRRangeMake(kKRNotFound, 0);
  if (secondary) *secondary = KRRangeMake(kKRNotFound, 0);
  if (!component) return;
  std::string_view name = component->utf8();
  kr::ExtensionRanges r = kr::extensionRanges(name);
  // The dots are byte offsets in UTF-8, but the ranges count UTF-16 units. In "é.txt" the
  // extension starts at byte 3 and at unit 2. The dot itself is excluded: "archive.tar.gz" gives
  // (12, 2) and (8, 3).
  auto toRange = [&](size_t dot, size_t end) {
    KRIndex begin = kr::utf16Index(component, dot + 1);
    return KRRangeMake(begin, kr::utf16Index(component, end) - begin);
  };
  if (primary && r.primary) *primary = toRange(r.primaryDot, name.size());
  if (secondary && r.secondary) *secondary = toRange(r.secondaryDot, r.primaryDot);
}
