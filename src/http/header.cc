#include "http/header.h"

#include <array>

#include "base/strings.h"

namespace zolmer::http {
namespace {

// The token characters of a header name, looked up once per byte of every name a head carries.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool IsTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

// Where name first departs from its canonical form, or npos when nothing changes: it is canonical
// already (as most names that arrive are) or holds a byte that is not a token character.
std::size_t FirstToCanonicalize(std::string_view name) {
  std::size_t first = std::string_view::npos;
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!IsTokenChar(c)) return std::string_view::npos;
    if (first == std::string_view::npos && (upper ? c >= 'a' && c <= 'z' : c >= 'A' && c <= 'Z')) {
      first = i;
    }
    upper = c == '-';
  }
  return first;
}

// Makes s canonical from position `from`, where it departs from that form.
void CanonicalizeFrom(std::string& s, std::size_t from) {
  bool upper = from == 0 || s[from - 1] == '-';
  for (std::size_t i = from; i < s.size(); ++i) {
    char& c = s[i];
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
}

// Whether one of the fields named name lists token among its comma-separated values.
bool FieldsHaveToken(const std::vector<Header::Field>& fields, std::string_view name,
                     std::string_view token) {
  for (const auto& f : fields) {
    if (!base::EqualFoldASCII(f.name, name)) continue;
    std::string_view rest = f.value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      if (base::EqualFoldASCII(base::TrimSpace(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (const std::size_t from = FirstToCanonicalize(name); from != std::string_view::npos) {
    CanonicalizeFrom(out, from);
  }
  return out;
}

std::string_view Header::Get(std::string_view name) const {
  if (block_ != nullptr) {
    for (const auto& f : block_->fields()) {
      if (base::EqualFoldASCII(f.name, name)) return f.value;
    }
  }
  for (const auto& f : fields_) {
    if (base::EqualFoldASCII(f.name, name)) return f.value;
  }
  return {};
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  EachValue(name, [&out](std::string_view v) {
    out.push_back(v);
    return false;
  });
  return out;
}

bool Header::Has(std::string_view name) const { return BlockHas(name) || HasOwn(name); }

bool Header::HasOwn(std::string_view name) const {
  for (const auto& f : fields_) {
    if (base::EqualFoldASCII(f.name, name)) return true;
  }
  return false;
}

bool Header::BlockHas(std::string_view name) const {
  if (block_ == nullptr) return false;
  for (const auto& f : block_->fields()) {
    if (base::EqualFoldASCII(f.name, name)) return true;
  }
  return false;
}

void Header::Unblock() const {
  if (block_ == nullptr) return;
  const auto& head = block_->fields();
  fields_.insert(fields_.begin(), head.begin(), head.end());
  block_ = nullptr;
}

void Header::Set(std::string_view name, std::string_view value) {
  if (BlockHas(name)) Unblock();
  // A name with one field (the usual case when one is there) takes the value in place: no field
  // moves, and the value's string keeps its room.
  Field* only = nullptr;
  for (auto& f : fields_) {
    if (!base::EqualFoldASCII(f.name, name)) continue;
    if (only != nullptr) {
      only = nullptr;
      break;
    }
    only = &f;
  }
  if (only != nullptr) {
    only->value.assign(value);
    return;
  }
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  Push(CanonicalHeaderKey(name), value);
}

void Header::AddCanonical(std::string_view name, std::string_view value) {
  Push(std::string(name), value);
}

void Header::Push(std::string name, std::string_view value) {
  // Most messages carry a handful of fields: one allocation for them instead of a doubling run.
  if (fields_.capacity() == 0) fields_.reserve(8);
  // Built before it joins the list: name or value may point into a field the list moves.
  Field f{std::move(name), std::string(value)};
  fields_.push_back(std::move(f));
}

void Header::Del(std::string_view name) {
  if (BlockHas(name)) Unblock();
  std::erase_if(fields_, [&](const Field& f) { return base::EqualFoldASCII(f.name, name); });
}

bool Header::HasToken(std::string_view name, std::string_view token) const {
  return (block_ != nullptr && FieldsHaveToken(block_->fields(), name, token)) ||
         FieldsHaveToken(fields_, name, token);
}

HeaderBlock::HeaderBlock(std::vector<Header::Field> fields) {
  for (auto& f : fields) {
    if (!ValidHeaderName(f.name) || f.value.find_first_of("\r\n") != std::string::npos) continue;
    f.name = CanonicalHeaderKey(f.name);
    wire_.append(f.name).append(": ").append(f.value).append("\r\n");
    fields_.push_back(std::move(f));
  }
}

}  // namespace zolmer::http
