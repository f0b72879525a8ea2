#include "json/parse.h"

#include <array>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/unicode.h"
#include "json/internal/storage.h"

namespace zelk::json {

namespace detail {

namespace {

// Byte classes of the scanner's hot loops.
enum : uint8_t { kPlain = 0, kSpace = 1 };

constexpr auto kSpaceTable = [] {
  std::array<uint8_t, 256> t{};
  t[' '] = t['\t'] = t['\n'] = t['\r'] = kSpace;
  return t;
}();

// Bytes that end the fast scan of a string: the closing quote, a
// backslash, control characters (an error) and non-ASCII bytes (checked
// as UTF-8).
constexpr auto kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

// Skips string bytes that need no attention eight at a time: a word is
// clean when none of its bytes is a quote, a backslash, a control
// character or non-ASCII.
size_t skipPlainWords(std::string_view s, size_t pos) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  while (pos + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + pos, 8);
    uint64_t special = hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\')) |
                       ((w - kOnes * 0x20) & ~w) | w;
    if (special & kHigh) break;
    pos += 8;
  }
  return pos;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Builds the value tree of one document. The scanner is iterative: open
// containers live on an explicit stack, and each container's children are
// gathered on scratch stacks and copied into the arena, contiguous, when
// it closes. Deep nesting therefore costs heap, never call stack.
class Builder {
 public:
  Builder(std::string_view s, Arena& arena) : s_(s), arena_(arena), scratch_(threadScratch()) {}
  ~Builder() { scratch_.Trim(); }

  // Parses one value starting at pos (white space first). On success pos
  // is just past the value.
  Status ParseValue(size_t& pos, Value& out);

  static Document Make(std::shared_ptr<Storage> storage) {
    const Value* root = &storage->root;
    return Document(std::move(storage), root);
  }

  void SkipSpace(size_t& pos) const {
    while (pos < s_.size() && kSpaceTable[static_cast<uint8_t>(s_[pos])] == kSpace) ++pos;
  }

  Error Invalid(size_t pos, std::string_view context) const {
    return MakeError<SyntaxError>(
        Sprintf("invalid character %s %s", QuoteRune(static_cast<uint8_t>(s_[pos])), context), pos);
  }
  Error EndOfInput() const {
    return MakeError<SyntaxError>("unexpected end of JSON input", s_.size());
  }

 private:
  struct Frame {
    size_t start;  // offset of the opening bracket
    size_t base;   // first scratch entry of this container
    bool object;
    std::string_view key;
    std::string_view raw_key;
  };

  Status parseString(size_t& pos, std::string_view& decoded);
  Status parseNumber(size_t& pos);
  Status parseLiteral(size_t& pos, std::string_view word);
  Status parseKey(size_t& pos, Frame& frame);
  void close(size_t end, Value& out);
  template <class T>
  const void* takeChildren(std::vector<T>& stack, size_t base, size_t& count);

  // Stacks reused from one parse to the next on the same thread, so
  // that a parse does not regrow them from nothing.
  struct Scratch {
    std::vector<Frame> frames;
    std::vector<Value> items;
    std::vector<Member> members;
    std::string text;
    // Keeps what one unusual document made them grow to from staying
    // allocated for the rest of the thread's life.
    void Trim() {
      constexpr size_t kKeep = 1 << 16;
      if (frames.capacity() > kKeep) std::vector<Frame>().swap(frames);
      if (items.capacity() > kKeep) std::vector<Value>().swap(items);
      if (members.capacity() > kKeep) std::vector<Member>().swap(members);
      if (text.capacity() > kKeep * 4) std::string().swap(text);
    }
  };
  static Scratch& threadScratch() {
    thread_local Scratch scratch;
    return scratch;
  }

  std::string_view s_;
  Arena& arena_;
  Scratch& scratch_;
  std::vector<Frame>& frames_ = scratch_.frames;
  std::vector<Value>& items_ = scratch_.items;
  std::vector<Member>& members_ = scratch_.members;
  std::string& decoded_ = scratch_.text;
};

Status Builder::parseKey(size_t& pos, Frame& frame) {
  SkipSpace(pos);
  if (pos >= s_.size()) return EndOfInput();
  if (s_[pos] != '"') return Invalid(pos, "looking for beginning of object key string");
  size_t start = pos;
  ZELK_TRY(parseString(pos, frame.key));
  frame.raw_key = s_.substr(start, pos - start);
  SkipSpace(pos);
  if (pos >= s_.size()) return EndOfInput();
  if (s_[pos] != ':') return Invalid(pos, "after object key");
  ++pos;
  return Ok();
}

// Moves the children gathered since base from a scratch stack into the
// arena, contiguous, and returns where they now live.
template <class T>
const void* Builder::takeChildren(std::vector<T>& stack, size_t base, size_t& count) {
  count = stack.size() - base;
  void* p = nullptr;
  if (count > 0) {
    p = arena_.Allocate(count * sizeof(T), alignof(T));
    std::memcpy(p, stack.data() + base, count * sizeof(T));
  }
  stack.resize(base);
  return p;
}

void Builder::close(size_t end, Value& out) {
  const Frame& f = frames_.back();
  out = Value();
  out.raw_ = s_.substr(f.start, end - f.start);
  out.type_ = f.object ? Type::Object : Type::Array;
  out.data_ = f.object ? takeChildren(members_, f.base, out.size_) : takeChildren(items_, f.base, out.size_);
  frames_.pop_back();
}

Status Builder::ParseValue(size_t& pos, Value& out) {
  frames_.clear();
  items_.clear();
  members_.clear();
  Value v;
  for (;;) {
    // Scan one value, or open a container.
    SkipSpace(pos);
    if (pos >= s_.size()) return EndOfInput();
    size_t start = pos;
    char c = s_[pos];
    bool produced = true;
    switch (c) {
      case '{':
      case '[': {
        if (frames_.size() >= static_cast<size_t>(kMaxDepth)) {
          return MakeError<SyntaxError>("exceeded max depth", pos);
        }
        bool object = c == '{';
        frames_.push_back(Frame{pos, object ? members_.size() : items_.size(), object, {}, {}});
        ++pos;
        SkipSpace(pos);
        if (pos >= s_.size()) return EndOfInput();
        if (s_[pos] == (object ? '}' : ']')) {
          ++pos;
          close(pos, v);
        } else if (object) {
          ZELK_TRY(parseKey(pos, frames_.back()));
          produced = false;
        } else {
          produced = false;
        }
        break;
      }
      case '"': {
        std::string_view decoded;
        ZELK_TRY(parseString(pos, decoded));
        v = Value();
        v.type_ = Type::String;
        v.raw_ = s_.substr(start, pos - start);
        v.data_ = decoded.data();
        v.size_ = decoded.size();
        break;
      }
      case 't':
      case 'f':
      case 'n': {
        std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        ZELK_TRY(parseLiteral(pos, word));
        v = Value();
        v.raw_ = s_.substr(start, pos - start);
        v.type_ = c == 'n' ? Type::Null : Type::Bool;
        v.size_ = c == 't';
        break;
      }
      default:
        if (c != '-' && !isDigit(c)) return Invalid(pos, "looking for beginning of value");
        ZELK_TRY(parseNumber(pos));
        v = Value();
        v.type_ = Type::Number;
        v.raw_ = s_.substr(start, pos - start);
        break;
    }
    if (!produced) continue;

    // A value is complete: attach it to its container, and close every
    // container that ends here.
    for (;;) {
      if (frames_.empty()) {
        out = v;
        return Ok();
      }
      Frame& f = frames_.back();
      if (f.object) {
        members_.push_back(Member{f.key, f.raw_key, v});
      } else {
        items_.push_back(v);
      }
      SkipSpace(pos);
      if (pos >= s_.size()) return EndOfInput();
      char d = s_[pos];
      if (d == ',') {
        ++pos;
        if (f.object) ZELK_TRY(parseKey(pos, f));
        break;  // next value
      }
      if (d == (f.object ? '}' : ']')) {
        ++pos;
        close(pos, v);
        continue;
      }
      return Invalid(pos, f.object ? "after object key:value pair" : "after array element");
    }
  }
}

Status Builder::parseLiteral(size_t& pos, std::string_view word) {
  for (size_t i = 1; i < word.size(); ++i) {
    size_t at = pos + i;
    if (at >= s_.size()) return EndOfInput();
    if (s_[at] != word[i]) {
      return Invalid(at, Sprintf("in literal %s (expecting %s)", word, QuoteRune(word[i])));
    }
  }
  pos += word.size();
  return Ok();
}

Status Builder::parseNumber(size_t& pos) {
  size_t n = s_.size();
  if (s_[pos] == '-') {
    ++pos;
    if (pos >= n) return EndOfInput();
    if (!isDigit(s_[pos])) return Invalid(pos, "in numeric literal");
  }
  if (s_[pos] == '0') {
    ++pos;
  } else {
    while (pos < n && isDigit(s_[pos])) ++pos;
  }
  if (pos < n && s_[pos] == '.') {
    ++pos;
    if (pos >= n) return EndOfInput();
    if (!isDigit(s_[pos])) return Invalid(pos, "after decimal point in numeric literal");
    while (pos < n && isDigit(s_[pos])) ++pos;
  }
  if (pos < n && (s_[pos] == 'e' || s_[pos] == 'E')) {
    ++pos;
    if (pos < n && (s_[pos] == '+' || s_[pos] == '-')) ++pos;
    if (pos >= n) return EndOfInput();
    if (!isDigit(s_[pos])) return Invalid(pos, "in exponent of numeric literal");
    while (pos < n && isDigit(s_[pos])) ++pos;
  }
  return Ok();
}

// Scans a string literal starting at its opening quote. A literal without
// escapes whose bytes are valid UTF-8 decodes to itself, and the decoded
// view then points into the document text; only the others are decoded
// into the arena.
Status Builder::parseString(size_t& pos, std::string_view& decoded) {
  size_t n = s_.size();
  size_t begin = ++pos;
  bool clean = true;
  for (;;) {
    pos = skipPlainWords(s_, pos);
    while (pos < n && !kStringStop[static_cast<uint8_t>(s_[pos])]) ++pos;
    if (pos >= n) return EndOfInput();
    uint8_t c = static_cast<uint8_t>(s_[pos]);
    if (c == '"') break;
    if (c == '\\') {
      clean = false;
      ++pos;
      if (pos >= n) return EndOfInput();
      switch (s_[pos]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++pos;
          break;
        case 'u':
          ++pos;
          for (int i = 0; i < 4; ++i, ++pos) {
            if (pos >= n) return EndOfInput();
            if (hexValue(s_[pos]) < 0) return Invalid(pos, "in \\u hexadecimal character escape");
          }
          break;
        default:
          return Invalid(pos, "in string escape code");
      }
      continue;
    }
    if (c < 0x20) return Invalid(pos, "in string literal");
    unicode::Decoded d = unicode::DecodeRune(s_.substr(pos, 4));
    if (d.rune == unicode::kRuneError && d.size == 1) clean = false;
    pos += d.size;
  }
  size_t end = pos++;
  std::string_view body = s_.substr(begin, end - begin);
  if (clean) {
    decoded = body;
    return Ok();
  }

  // The literal is known to be well formed; decode it.
  decoded_.clear();
  for (size_t i = 0; i < body.size();) {
    char c = body[i];
    if (c == '\\') {
      char e = body[i + 1];
      i += 2;
      switch (e) {
        case 'b': decoded_ += '\b'; break;
        case 'f': decoded_ += '\f'; break;
        case 'n': decoded_ += '\n'; break;
        case 'r': decoded_ += '\r'; break;
        case 't': decoded_ += '\t'; break;
        case 'u': {
          auto hex4 = [&](size_t at) {
            char32_t r = 0;
            for (size_t k = 0; k < 4; ++k) r = r * 16 + static_cast<char32_t>(hexValue(body[at + k]));
            return r;
          };
          char32_t r = hex4(i);
          i += 4;
          if (r >= 0xD800 && r < 0xE000) {
            // A high surrogate joins with an immediately following low
            // one; any other surrogate is replaced, and the escape after
            // it is read on its own.
            char32_t joined = unicode::kRuneError;
            if (r < 0xDC00 && i + 6 <= body.size() && body[i] == '\\' && body[i + 1] == 'u') {
              char32_t r2 = hex4(i + 2);
              if (r2 >= 0xDC00 && r2 < 0xE000) {
                joined = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
                i += 6;
              }
            }
            r = joined;
          }
          unicode::AppendRune(decoded_, r);
          break;
        }
        default: decoded_ += e; break;  // \" \\ \/
      }
      continue;
    }
    if (static_cast<uint8_t>(c) < 0x80) {
      decoded_ += c;
      ++i;
      continue;
    }
    unicode::Decoded d = unicode::DecodeRune(body.substr(i, 4));
    if (d.rune == unicode::kRuneError && d.size == 1) {
      unicode::AppendRune(decoded_, unicode::kRuneError);
    } else {
      decoded_.append(body, i, static_cast<size_t>(d.size));
    }
    i += static_cast<size_t>(d.size);
  }
  char* p = static_cast<char*>(arena_.Allocate(decoded_.size() + 1, 1));
  std::memcpy(p, decoded_.data(), decoded_.size());
  decoded = std::string_view(p, decoded_.size());
  return Ok();
}

}  // namespace detail

const Error& ErrMultipleValues() {
  static const Error* err = new Error(NewError("multiple JSON values"));
  return *err;
}

namespace {

Result<Document> parseDocument(std::string text, bool strict) {
  auto storage = std::make_shared<detail::Storage>();
  storage->text = std::move(text);
  std::string_view s = storage->text;
  detail::Builder b(s, storage->arena);
  size_t pos = 0;
  ZELK_TRY(b.ParseValue(pos, storage->root));
  b.SkipSpace(pos);
  if (pos < s.size()) {
    if (!strict) return b.Invalid(pos, "after top-level value");
    // A stream reader would take what follows as the next value, so a
    // complete one is reported as such, and anything else by its own
    // syntax error.
    detail::Arena scratch;
    detail::Builder next(s, scratch);
    Value second;
    ZELK_TRY(next.ParseValue(pos, second));
    return ErrMultipleValues();
  }
  return detail::Builder::Make(std::move(storage));
}

}  // namespace

Result<Document> Parse(std::string text) { return parseDocument(std::move(text), false); }

Result<Document> Parse(std::string_view text) { return parseDocument(std::string(text), false); }

Result<Document> ParseStrict(std::string text) { return parseDocument(std::move(text), true); }

bool Valid(std::string_view text) {
  detail::Arena arena;
  detail::Builder b(text, arena);
  size_t pos = 0;
  Value v;
  if (!b.ParseValue(pos, v).ok()) return false;
  b.SkipSpace(pos);
  return pos == text.size();
}

}  // namespace zelk::json
