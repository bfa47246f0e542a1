// What an element takes from an OGR feature style string: colours, pen
// width and dash pattern.
#pragma once

#include "import_state.h"

#include <cstdint>
#include <string_view>

namespace vestoro::dwg_importer::detail {

struct FeatureStyle {
    bool has_pen_color = false;
    bool has_brush = false;
    Rgb pen_color{};
    Rgb brush_color{};
    std::int16_t width = -1;  // hundredths of a millimetre; -1: none given
    std::uint16_t pattern = 0;
};

FeatureStyle parse_style(const char* style_string);

// The 16-bit on/off mask of a dash pattern such as "1.27g 0.254g" (on, off,
// on, ...; units are ignored, only proportions count); 0 for continuous.
std::uint16_t dash_mask(std::string_view pattern);

}  // namespace vestoro::dwg_importer::detail
