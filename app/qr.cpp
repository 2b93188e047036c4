#include "app/qr.hpp"

#include <qrencode.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "core/stop.hpp"

namespace qv::app {
namespace {

struct QrFree {
  void operator()(QRcode* code) const noexcept { QRcode_free(code); }
};
using QrPtr = std::unique_ptr<QRcode, QrFree>;

// Version 0 asks the encoder for the smallest version that holds the data.
constexpr int kAutoVersion = 0;
constexpr int kCaseSensitive = 1;
// Bit 0 of each module byte is set for a dark module.
constexpr unsigned char kDarkBit = 0x01;
// No symbol holds more characters than this (numeric digits, version 40 at
// the lowest correction level); longer texts are refused before encoding.
constexpr std::size_t kQrMaxCharacters = 7089;

struct InputFree {
  void operator()(QRinput* input) const noexcept { QRinput_free(input); }
};

// The text's bytes at level M. The encoder splits a C string into the
// numeric, alphanumeric and byte segments that make it shortest. A text with
// a NUL byte cannot go that way and becomes one byte segment; the empty text
// becomes a symbol without segments.
QrPtr encode(std::string_view text) {
  errno = 0;
  if (!text.empty() && text.find('\0') == std::string_view::npos) {
    const std::string owned(text);
    return QrPtr(
        QRcode_encodeString(owned.c_str(), kAutoVersion, QR_ECLEVEL_M, QR_MODE_8, kCaseSensitive));
  }
  const std::unique_ptr<QRinput, InputFree> input(QRinput_new2(kAutoVersion, QR_ECLEVEL_M));
  if (!input) return nullptr;
  if (!text.empty() && QRinput_append(input.get(), QR_MODE_8, static_cast<int>(text.size()),
                                      reinterpret_cast<const unsigned char*>(text.data())) != 0) {
    return nullptr;
  }
  return QrPtr(QRcode_encodeInput(input.get()));
}

void append_attr(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  out += value;
  out += '"';
}

}  // namespace

std::expected<std::string, std::string> qr_svg(std::string_view text) {
  if (text.size() > kQrMaxCharacters) return std::unexpected(std::string(kQrTooLongText));
  const QrPtr code = encode(text);
  if (!code) {
    if (errno == ERANGE) return std::unexpected(std::string(kQrTooLongText));
    // The encoder's other failures are running out of memory or refusing an
    // argument this code never passes.
    qv::stop("qr encoder failure");
  }

  const auto n = static_cast<std::size_t>(code->width);
  const std::size_t canvas = n + 2 * kQrQuietZoneModules;
  std::size_t s = (kQrMinImagePixels + canvas - 1) / canvas;
  if (s == 0) s = 1;
  const std::string w = std::to_string(canvas * s);
  const std::string step = std::to_string(s);

  std::string out = R"(<?xml version="1.0" standalone="yes"?>)";
  out += "<svg";
  append_attr(out, "xmlns", "http://www.w3.org/2000/svg");
  append_attr(out, "version", "1.1");
  append_attr(out, "width", w);
  append_attr(out, "height", w);
  append_attr(out, "viewBox", "0 0 " + w + " " + w);
  append_attr(out, "shape-rendering", "crispEdges");
  out += "><rect";
  append_attr(out, "x", "0");
  append_attr(out, "y", "0");
  append_attr(out, "width", w);
  append_attr(out, "height", w);
  append_attr(out, "fill", kQrLightColour);
  out += "/><path";
  append_attr(out, "fill", kQrDarkColour);
  out += " d=\"";
  for (std::size_t row = 0; row < n; ++row) {
    for (std::size_t col = 0; col < n; ++col) {
      if ((code->data[row * n + col] & kDarkBit) == 0) continue;
      const std::string x = std::to_string((col + kQrQuietZoneModules) * s);
      const std::string y = std::to_string((row + kQrQuietZoneModules) * s);
      out += 'M' + x + ' ' + y + 'h' + step + 'v' + step + 'H' + x + 'V' + y;
    }
  }
  out += "\"/></svg>";
  return out;
}

}  // namespace qv::app
