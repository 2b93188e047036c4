/*
 * Makes, reads and serialises the plaintext records. New records take their body unchecked; the
 * checks come on reading, where each accessor answers only for its own kind and for valid UTF-8.
 * Encoding and decoding go through the fields in the same order, which both must keep.
 */
#include "core/content.hpp"

#include "core/clock.hpp"
#include "core/rng.hpp"
#include "core/text.hpp"

namespace qv {
namespace {

// Borrows the bytes of body, so the view must not outlive it.
std::string_view as_text(const SecretBytes& body) {
  return std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
}

Content new_content(ContentKind kind, std::string_view body) {
  Content c;
  fill_random(c.id);
  c.ts_ms = unix_millis();
  c.kind = kind;
  c.body.assign(body.begin(), body.end());
  return c;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

Content Content::new_text(std::string_view text) { return new_content(ContentKind::Text, text); }

Content Content::new_profile_name(std::string_view name) {
  return new_content(ContentKind::ProfileName, name);
}

std::optional<std::string> Content::text() const {
  if (kind != ContentKind::Text || !is_valid_utf8(ByteView(body))) return std::nullopt;
  return std::string(as_text(body));
}

std::optional<SecretString> Content::profile_name() const {
  if (kind != ContentKind::ProfileName || !is_valid_utf8(ByteView(body))) return std::nullopt;
  // Trimming comes first: white space that a dropped control character
  // exposes stays, and the result is not trimmed again.
  SecretString name = sanitize_text(trim_white_space(as_text(body)), kProfileNameMaxChars);
  // A body of control characters alone survives the trim and ends up empty here. U+0001, space,
  // U+0001 gives a single space, which still counts as a name.
  if (name.empty()) return std::nullopt;
  return name;
}

SecretString sanitize_text(std::string_view text, std::size_t limit) {
  SecretString out;
  std::size_t kept = 0;
  // Dropped characters do not count towards the limit: with a limit of 2, "a", U+0007, "b", "c"
  // gives "ab".
  for (std::size_t pos = 0; pos < text.size() && kept < limit;) {
    const CodePoint cp = code_point_at(text, pos);
    if (!is_control(cp.value)) {
      out.append(text.substr(pos, cp.length));
      ++kept;
    }
    pos += cp.length;
  }
  return out;
}

void Content::encode(Writer& w) const {
  w.raw(id);
  w.u64(ts_ms);
  w.option(aux, [](Writer& x, std::uint32_t v) { x.u32(v); });
  w.u16(static_cast<std::uint16_t>(kind));
  w.bytes(ByteView(body));
}

Decoded<Content> Content::decode(Reader& r) {
  Content c;
  QV_TRY(c.id, r.array<kContentIdBytes>());
  QV_TRY(c.ts_ms, r.u64());
  QV_TRY(c.aux, r.option<std::uint32_t>([](Reader& x) { return x.u32(); }));
  QV_TRY(const std::uint16_t kind, r.u16());
  // The cast accepts unknown values, so a record of another kind still decodes; text and
  // profile_name then both give nothing.
  c.kind = static_cast<ContentKind>(kind);
  QV_TRY(c.body, r.secret_bytes());
  return c;
}

SecretBytes Content::to_bytes() const { return encode_secret_record(*this); }

CoreResult<Content> Content::from_bytes(ByteView bytes) { return decode_record<Content>(bytes); }

}  // namespace qv
