/*
 * Turns an OGR feature style string into the few values an element keeps. parse_style reads only
 * the first pen part and the first brush part whose colour parses: the pen gives the line colour,
 * the width in hundredths of a millimetre, and a 16-bit dash mask; the brush gives the fill
 * colour. The dash mask comes from the pen's pattern lengths through dash_mask, or else from a
 * standard pen id.
 */
#include "style.h"

#include <ogr_featurestyle.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace vestoro::dwg_importer::detail {

namespace {

// The DXF reader writes lineweights as millimetres in ground units; with
// 1000 ground units per metre those stay as they are and pixel or point
// widths (DGN, DWG) become millimetres too.
constexpr double kGroundUnitsPerMetre = 1000.0;

// False for a null, empty or unparsable colour, and `out` is then left as it was; alpha is
// dropped.
bool rgb_from(const char* color, Rgb& out) {
    if (!color || !*color) return false;
    int r = 0, g = 0, b = 0, a = 0;
    if (!OGRStyleTool::GetRGBFromString(color, r, g, b, a)) return false;
    out = {static_cast<std::uint8_t>(std::clamp(r, 0, 255)), static_cast<std::uint8_t>(std::clamp(g, 0, 255)),
           static_cast<std::uint8_t>(std::clamp(b, 0, 255))};
    return true;
}

// Returns hundredths of a millimetre, capped at the int16 maximum, so 0.35 becomes 35; -1 means no
// usable width.
std::int16_t width_from_mm(double mm) {
    if (!std::isfinite(mm) || mm < 0) return -1;
    return static_cast<std::int16_t>(std::min(std::round(mm * 100.0), 32767.0));
}

// OGR's standard pen ids, which the DGN reader maps its line styles to.
std::uint16_t mask_of_pen_id(std::string_view id) {
    struct Pen {
        std::string_view id;
        std::uint16_t mask;
    };
    static constexpr std::array<Pen, 6> kPens{{
        {"ogr-pen-2", 0x00FF},  // dash
        {"ogr-pen-3", 0x0F0F},  // short dash
        {"ogr-pen-4", 0x0FFF},  // long dash
        {"ogr-pen-5", 0x1111},  // dot
        {"ogr-pen-6", 0x18FF},  // dash dot
        {"ogr-pen-7", 0x127F},  // dash dot dot
    }};
    // An id may list several, the most specific first, separated by commas.
    for (std::size_t start = 0; start <= id.size();) {
        std::size_t end = id.find(',', start);
        if (end == std::string_view::npos) end = id.size();
        const std::string_view one = id.substr(start, end - start);
        for (const Pen& p : kPens) {
            if (one == p.id) return p.mask;
        }
        // After the last piece `start` passes `id.size()`, which ends the loop; a trailing comma
        // yields one empty piece that matches nothing.
        start = end + 1;
    }
    return 0;
}

}  // namespace

// Maps alternating dash and gap lengths onto 16 bits of one period. For "5mm 5mm" the period is
// 10, so the dash covers bits floor(0)=0 through ceil(5/10*16)-1=7, giving 0x00FF. Any unparsable
// or negative length gives 0.
std::uint16_t dash_mask(std::string_view pattern) {
    std::vector<double> lengths;
    std::size_t i = 0;
    while (i < pattern.size()) {
        while (i < pattern.size() && (pattern[i] == ' ' || pattern[i] == '\t')) ++i;
        if (i == pattern.size()) break;
        double v = 0;
        const char* first = pattern.data() + i;
        auto r = std::from_chars(first, pattern.data() + pattern.size(), v);
        if (r.ec != std::errc{} || !std::isfinite(v) || v < 0) return 0;
        lengths.push_back(v);
        i = static_cast<std::size_t>(r.ptr - pattern.data());
        while (i < pattern.size() && pattern[i] != ' ' && pattern[i] != '\t') ++i;  // the unit
    }
    // A single length, or lengths that sum to zero, describe no repeating pattern.
    if (lengths.size() < 2) return 0;
    double period = 0;
    for (double l : lengths) period += l;
    if (!(period > 0)) return 0;

    std::uint32_t mask = 0;
    double at = 0;
    for (std::size_t k = 0; k < lengths.size(); ++k) {
        const double end = at + lengths[k];
        // Even positions are dashes and odd positions are gaps; only dashes set bits.
        if (k % 2 == 0) {
            // Every dash and dot keeps at least its first bit.
            const int first = std::min(15, static_cast<int>(std::floor(at / period * 16.0)));
            const int last = std::max(first, std::min(15, static_cast<int>(std::ceil(end / period * 16.0)) - 1));
            for (int b = first; b <= last; ++b) mask |= 1u << b;
        }
        at = end;
    }
    // A pattern with every bit on is solid, so it is reported as 0, the same as no pattern.
    return mask == 0xFFFF ? 0 : static_cast<std::uint16_t>(mask);
}

FeatureStyle parse_style(const char* style_string) {
    FeatureStyle style;
    if (!style_string || !*style_string) return style;
    OGRStyleMgr manager;
    if (!manager.InitStyleString(style_string)) return style;
    bool pen_seen = false;
    const int parts = manager.GetPartCount();
    for (int i = 0; i < parts; ++i) {
        std::unique_ptr<OGRStyleTool> tool(manager.GetPart(i));
        if (!tool) continue;
        // Only the first pen counts, even when that pen has no colour or width.
        if (tool->GetType() == OGRSTCPen && !pen_seen) {
            pen_seen = true;
            auto* pen = static_cast<OGRStylePen*>(tool.get());
            // Expressing widths in ground units at 1000 per metre makes Width return millimetres.
            pen->SetUnit(OGRSTUGround, kGroundUnitsPerMetre);
            GBool unset = TRUE;
            const char* color = pen->Color(unset);
            if (!unset) style.has_pen_color = rgb_from(color, style.pen_color);
            const double width = pen->Width(unset);
            if (!unset) style.width = width_from_mm(width);
            const char* pattern = pen->Pattern(unset);
            // An explicit pattern takes precedence over the pen id.
            if (!unset && pattern) {
                style.pattern = dash_mask(pattern);
            } else {
                const char* id = pen->Id(unset);
                if (!unset && id) style.pattern = mask_of_pen_id(id);
            }
        } else if (tool->GetType() == OGRSTCBrush && !style.has_brush) {
            auto* brush = static_cast<OGRStyleBrush*>(tool.get());
            GBool unset = TRUE;
            const char* color = brush->ForeColor(unset);
            if (!unset) style.has_brush = rgb_from(color, style.brush_color);
        }
    }
    return style;
}

}  // namespace vestoro::dwg_importer::detail
