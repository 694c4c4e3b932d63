// PLUs' prices over a window of time, drawn as an SVG picture: a step line
// for each price (a price holds until it changes), dated axes, a legend.
// The same lines and window always give the same bytes.
#pragma once

#include "iso_time.h"

#include <cstddef>
#include <string>
#include <vector>

namespace tillstore {

// A PLU's state from `at` until the next point: stored with its two
// prices, or not stored.
struct PricePoint {
    store::Micros at = 0;
    bool stored = false;
    long long price = 0;
    long long second_price = 0;
};

struct PriceLine {
    std::string number; // the PLU number as text
    std::string name;   // name_in_pos, bytes as stored
    // The state at the window's start, then each change in the window, in
    // time order (several at one time: the last holds).
    std::vector<PricePoint> points;
};

// As many PLUs as a chart tells apart by colour.
constexpr std::size_t chart_max_lines = 8;

// The picture of `lines` (at most chart_max_lines) from `since` to `until`
// (since <= until; a window of one instant shows each price as a dot).
std::string price_chart_svg(const std::vector<PriceLine> &lines, store::Micros since, store::Micros until);

} // namespace tillstore
