// QR codes (ISO/IEC 18004, Model 2) drawn as a complete SVG document, for the
// invite link and the verify code that a second device's camera reads.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace qv::app {

// Light modules around the symbol on every side.
inline constexpr std::size_t kQrQuietZoneModules = 4;
// The image is the smallest multiple of the canvas width not below this.
inline constexpr std::size_t kQrMinImagePixels = 200;
inline constexpr std::string_view kQrLightColour = "#eee6d8";
inline constexpr std::string_view kQrDarkColour = "#0c0b0a";
inline constexpr std::string_view kQrTooLongText = "data too long";

// The SVG of the text's QR code at error correction level M in the smallest
// version that holds it, or "data too long".
std::expected<std::string, std::string> qr_svg(std::string_view text);

}  // namespace qv::app
