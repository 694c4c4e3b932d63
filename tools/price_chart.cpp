/*
 * Builds a price chart's SVG text as one string, so equal lines and window give equal bytes.
 * price_chart_svg sizes a Frame: the time span, a rounded price axis, and a plot bottom pushed up
 * by the legend. It then appends the price grid and the time grid, whose step ticks_of picks from
 * the time_steps table, then the plot border, each line's runs from runs_of drawn by draw_steps,
 * and the legend. x_of and y_of map times and prices onto the fixed 960 by 540 picture, coord
 * writes every coordinate, and xml_text escapes each PLU name before it enters the text.
 */
#include "price_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

namespace tillstore {

namespace {

using store::Micros;

// Micros count microseconds, a millisecond being 1000 of them; these lengths build the tick steps
// and the 30-second widening of a one-instant window.
constexpr Micros millisecond = 1000;
constexpr Micros second = 1000 * millisecond;
constexpr Micros minute = 60 * second;
constexpr Micros hour = 60 * minute;
constexpr Micros day = 24 * hour;

// The picture's size and the room around the plot.
constexpr int width = 960;
constexpr int height = 540;
constexpr int plot_left = 90;
// The plot spans x 90 to 930; the price labels end at x 82, inside the 90 px margin on the left.
constexpr int plot_right = width - 30;
constexpr int plot_top = 64;
// Each legend entry takes a 20 px row, and the rows stack up from 10 px above the picture's
// bottom, so more lines make the plot shorter.
constexpr int legend_row = 20;
constexpr int below_plot = 48; // the two rows of time labels

// A colour a PLU, told apart on screen and in print.
constexpr const char *colours[chart_max_lines] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e",
                                                  "#9467bd", "#8c564b", "#e377c2", "#17becf"};

// Division rounded toward minus infinity, where C++ truncates toward zero: floor_div(-7, 2) is -3
// less 1, so -4, and a time before the epoch still falls in the right day, month or tick. b must
// not be 0.
long long floor_div(long long a, long long b)
{
    return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

// A coordinate to a tenth of a pixel, the same bytes whatever the locale.
std::string coord(double value)
{
    // llround takes halves away from zero, and -12.36 gives -124 tenths, whole -12 and tenth 4, so
    // "-12.4"; the explicit minus covers -0.4, whose whole part 0 prints without a sign. 3.0
    // prints as "3". Integers through to_string never take a locale's decimal comma.
    const long long tenths = std::llround(value * 10);
    const long long whole = tenths / 10;
    const long long tenth = std::llabs(tenths % 10);
    std::string text = (tenths < 0 && whole == 0 ? "-" : "") + std::to_string(whole);
    if (tenth != 0)
        text += "." + std::to_string(tenth);
    return text;
}

// Length of the UTF-8 sequence starting at text[i], or 0 when it is not a
// valid one.
std::size_t utf8_length(const std::string &text, std::size_t i)
{
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // The lead byte sets the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three, 11110xxx
    // four; a stray continuation byte (10xxxxxx) or a lead of 0xf8 and above gives 0.
    const std::size_t length = lead < 0x80            ? 1
                               : (lead >> 5) == 0x6   ? 2
                               : (lead >> 4) == 0xe   ? 3
                               : (lead >> 3) == 0x1e  ? 4
                                                      : 0;
    // A two-byte sequence led by 0xc0 or 0xc1 would encode a character below U+0080, which one
    // byte already holds; a sequence cut off by the end of the text is rejected too. i must be
    // below text.size().
    if (length == 0 || i + length > text.size() || (length == 2 && lead < 0xc2))
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80)
            return 0;
    }
    // The guard on the index matters only for a one-byte sequence at the end, whose lead passes
    // none of the tests below; for longer sequences the continuation bytes were already checked to
    // exist.
    const unsigned char next = static_cast<unsigned char>(text[i + 1 < text.size() ? i + 1 : i]);
    if ((lead == 0xe0 && next < 0xa0) || (lead == 0xed && next >= 0xa0) || (lead == 0xf0 && next < 0x90) ||
        (lead == 0xf4 && next >= 0x90) || lead > 0xf4)
        return 0; // overlong, a surrogate, or past U+10FFFF
    // text[i + 2] exists here, since a 0xef lead gave length 3 and the length check above passed.
    if (lead == 0xef && next == 0xbf && (static_cast<unsigned char>(text[i + 2]) & 0xfe) == 0xbe)
        return 0; // U+FFFE and U+FFFF, which XML does not allow
    return length;
}

// Text as XML character data: markup escaped, and bytes that are not UTF-8
// (a name saved in a single-byte code page) or not allowed in XML shown
// as U+FFFD.
std::string xml_text(const std::string &text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_length(text, i);
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Control bytes below 0x20 other than tab, newline included, become U+FFFD as well; a bad
        // sequence skips only its lead byte, so the bytes after it are tried again as a new start.
        if (length == 0 || (c < 0x20 && c != '\t')) {
            out += "\xef\xbf\xbd";
            i += length ? length : 1;
            continue;
        }
        // Only these four characters are escaped; every other valid sequence is copied whole.
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out.append(text, i, length);
        }
        i += length;
    }
    return out;
}

// ---- the time axis ----------------------------------------------------------------

enum class TimeLabel { milliseconds, seconds, minutes, date, month, year };

// A step between time ticks: a fixed length from an origin, or a number
// of calendar months.
struct TimeStep {
    // A length of 0 marks a calendar step counted in months; origin shifts where fixed ticks fall,
    // which makes weekly ticks land on Mondays.
    Micros length;
    int months;
    Micros origin;
    TimeLabel label;
};

constexpr Micros monday = 4 * day; // 1970-01-05, the first Monday

// Ordered from finest to coarsest, and draw_time_axis takes the first that fits. Steps of 12
// months and more tick on each January of a year divisible by the step in years, since month_index
// is then 12 times the year and a multiple of the step.
constexpr TimeStep time_steps[] = {
    {1 * millisecond, 0, 0, TimeLabel::milliseconds}, {2 * millisecond, 0, 0, TimeLabel::milliseconds},
    {5 * millisecond, 0, 0, TimeLabel::milliseconds}, {10 * millisecond, 0, 0, TimeLabel::milliseconds},
    {20 * millisecond, 0, 0, TimeLabel::milliseconds}, {50 * millisecond, 0, 0, TimeLabel::milliseconds},
    {100 * millisecond, 0, 0, TimeLabel::milliseconds}, {200 * millisecond, 0, 0, TimeLabel::milliseconds},
    {500 * millisecond, 0, 0, TimeLabel::milliseconds}, {1 * second, 0, 0, TimeLabel::seconds},
    {2 * second, 0, 0, TimeLabel::seconds},           {5 * second, 0, 0, TimeLabel::seconds},
    {10 * second, 0, 0, TimeLabel::seconds},          {15 * second, 0, 0, TimeLabel::seconds},
    {30 * second, 0, 0, TimeLabel::seconds},          {1 * minute, 0, 0, TimeLabel::minutes},
    {2 * minute, 0, 0, TimeLabel::minutes},           {5 * minute, 0, 0, TimeLabel::minutes},
    {10 * minute, 0, 0, TimeLabel::minutes},          {15 * minute, 0, 0, TimeLabel::minutes},
    {30 * minute, 0, 0, TimeLabel::minutes},          {1 * hour, 0, 0, TimeLabel::minutes},
    {2 * hour, 0, 0, TimeLabel::minutes},             {3 * hour, 0, 0, TimeLabel::minutes},
    {6 * hour, 0, 0, TimeLabel::minutes},             {12 * hour, 0, 0, TimeLabel::minutes},
    {1 * day, 0, 0, TimeLabel::date},                 {2 * day, 0, 0, TimeLabel::date},
    {7 * day, 0, monday, TimeLabel::date},            {0, 1, 0, TimeLabel::month},
    {0, 2, 0, TimeLabel::month},                      {0, 3, 0, TimeLabel::month},
    {0, 6, 0, TimeLabel::month},                      {0, 12, 0, TimeLabel::year},
    {0, 24, 0, TimeLabel::year},                      {0, 60, 0, TimeLabel::year},
    {0, 120, 0, TimeLabel::year},                     {0, 240, 0, TimeLabel::year},
    {0, 600, 0, TimeLabel::year},                     {0, 1200, 0, TimeLabel::year},
    {0, 2400, 0, TimeLabel::year},                    {0, 6000, 0, TimeLabel::year},
    {0, 12000, 0, TimeLabel::year},                   {0, 24000, 0, TimeLabel::year},
    {0, 60000, 0, TimeLabel::year},                   {0, 120000, 0, TimeLabel::year}};

// The cap also bounds the work of a fine step on a long window: ticks_of gives up at the eighth
// tick instead of listing them all.
constexpr std::size_t max_time_ticks = 7;

// Months since year 0 of a time's date, and the time the first day of such
// a month starts.
long long month_index(Micros at)
{
    // A date in month m of year y gives 12y + m - 1, so the months of all years form one count
    // that a step can divide.
    int year = 0, month = 0, date = 0;
    store::civil_from_days(floor_div(at, day), &year, &month, &date);
    return static_cast<long long>(year) * 12 + month - 1;
}

Micros month_start(long long index)
{
    // The inverse of month_index: index 12y + 3 gives year y, month 4, day 1; floor_div keeps a
    // negative index in the right year, -1 being month 12 of year -1.
    const long long year = floor_div(index, 12);
    return store::days_from_civil(static_cast<int>(year), static_cast<int>(index - year * 12 + 1), 1) * day;
}

// The ticks of a step from `from` to `to`, or none when there would be
// more than the axis has room for.
std::vector<Micros> ticks_of(const TimeStep &step, Micros from, Micros to)
{
    std::vector<Micros> ticks;
    if (step.length) {
        // The first multiple of the step from its origin at or after from: for a 7-day step with
        // origin day 4 and from at day 10, floor_div(6 days, 7 days) is 0, at is day 4, below
        // from, so the first tick is day 11.
        Micros at = step.origin + floor_div(from - step.origin, step.length) * step.length;
        if (at < from)
            at += step.length;
        for (; at <= to; at += step.length) {
            // An eighth tick means the step is too fine; an empty result also comes back when no
            // tick falls in the window, and the caller treats both alike.
            if (ticks.size() == max_time_ticks)
                return {};
            ticks.push_back(at);
        }
        return ticks;
    }
    // Starts at the step's multiple at or before from's month: a 3-month step with from in month
    // 12y + 4 starts at 12y + 3, whose first day precedes from and is skipped, so the first tick
    // is 12y + 6.
    long long index = floor_div(month_index(from), step.months) * step.months;
    for (; month_start(index) <= to; index += step.months) {
        if (month_start(index) < from)
            continue;
        if (ticks.size() == max_time_ticks)
            return {};
        ticks.push_back(month_start(index));
    }
    return ticks;
}

std::string time_label(Micros at, TimeLabel label)
{
    int year = 0, month = 0, date = 0;
    store::civil_from_days(floor_div(at, day), &year, &month, &date);
    // The time since that day's midnight, never negative, because floor_div puts a time before the
    // epoch on the day before.
    const long long in_day = at - floor_div(at, day) * day;
    const long long seconds = in_day / second;
    char text[40];
    switch (label) {
    case TimeLabel::milliseconds:
        // An in_day of 3,723,004,000 gives 3723 seconds and 4 ms, written 01:02:03.004.
        std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld", seconds / 3600, seconds / 60 % 60, seconds % 60,
                      in_day % second / millisecond);
        break;
    case TimeLabel::seconds:
        std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
        break;
    case TimeLabel::minutes:
        std::snprintf(text, sizeof text, "%02lld:%02lld", seconds / 3600, seconds / 60 % 60);
        break;
    case TimeLabel::date: std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, date); break;
    case TimeLabel::month: std::snprintf(text, sizeof text, "%04d-%02d", year, month); break;
    case TimeLabel::year: std::snprintf(text, sizeof text, "%04d", year); break;
    }
    return text;
}

// A window time as the title gives it: ISO 8601 in UTC, without a
// fraction of a second when there is none.
std::string window_time(Micros at)
{
    // Trims only a fraction that is all zeros: a time ending .000000Z ends in Z instead, while one
    // ending .250000Z stays as formatted.
    std::string text = store::format_time(at);
    const std::string none = ".000000Z";
    if (text.ends_with(none))
        text.replace(text.size() - none.size(), none.size(), "Z");
    return text;
}

// ---- the price axis ---------------------------------------------------------------

struct PriceAxis {
    // These defaults give an axis of 0 to 100 in steps of 20 when no stored price exists to size
    // it.
    long long low = 0;
    long long high = 100;
    long long step = 20;
};

constexpr long long max_price_ticks = 6;

// Round steps (1, 2 or 5 times a power of ten) from `low` to `high`.
PriceAxis price_axis(long long low, long long high)
{
    // One price alone would make a zero span, which y_of divides by; widening by one each way
    // turns a single price of 250 into 249 to 251 in steps of 1.
    if (low == high) {
        --low;
        ++high;
    }
    for (long long power = 1;; power *= 10) {
        for (const long long times : {1, 2, 5}) {
            const long long step = power * times;
            // from rounds low down to the step and to rounds high up, -floor_div(-high, step)
            // being the ceiling.
            const long long from = floor_div(low, step) * step;
            const long long to = -floor_div(-high, step) * step;
            // For low 120 and high 480, every step up to 50 needs too many lines (50 gives 100 to
            // 500, 9 ticks); 100 gives 100 to 500 in 5 ticks and is chosen.
            if ((to - from) / step + 1 <= max_price_ticks)
                return {from, to, step};
        }
    }
}

// ---- drawing ---------------------------------------------------------------------

struct Frame {
    Micros axis_from, axis_to; // the time axis, a window of one instant widened
    PriceAxis prices;
    // Set from the legend's height, so the plot shrinks as lines are added: 462 for one line, 322
    // for eight.
    int plot_bottom;
};

double x_of(const Frame &frame, Micros at)
{
    // axis_to must exceed axis_from, which price_chart_svg ensures by widening a one-instant
    // window.
    const double share =
        static_cast<double>(at - frame.axis_from) / static_cast<double>(frame.axis_to - frame.axis_from);
    return plot_left + share * (plot_right - plot_left);
}

double y_of(const Frame &frame, long long price)
{
    // Prices grow upward: with an axis of 100 to 500 and plot_bottom 462, a price of 300 lies
    // halfway, at y 263.
    const double share =
        static_cast<double>(price - frame.prices.low) / static_cast<double>(frame.prices.high - frame.prices.low);
    return frame.plot_bottom - share * (frame.plot_bottom - plot_top);
}

using PriceOf = long long (*)(const PricePoint &);

// draw_steps takes one of these two, so the same drawing code serves both prices.
long long price_of(const PricePoint &point) { return point.price; }
long long second_price_of(const PricePoint &point) { return point.second_price; }

// A stretch of time a PLU was stored: its prices from each step's time on,
// until `end`.
struct Run {
    // steps is never empty, since only a stored point opens a run.
    std::vector<PricePoint> steps;
    Micros end = 0;
};

std::vector<Run> runs_of(const PriceLine &line, Micros since, Micros until)
{
    std::vector<Run> runs;
    std::optional<Run> current;
    for (PricePoint point : line.points) {
        // The first point is the state at the window's start and may be older; clamping its time
        // to since starts the line at the plot's left edge.
        point.at = std::max(point.at, since);
        if (point.stored) {
            if (!current)
                current.emplace();
            current->steps.push_back(point);
        } else if (current) {
            // A point that is not stored ends the run at its time; further unstored points with no
            // run open add nothing.
            current->end = point.at;
            runs.push_back(*current);
            current.reset();
        }
    }
    if (current) {
        // A PLU still stored at the end runs on to until, the right edge.
        current->end = until;
        runs.push_back(*current);
    }
    return runs;
}

// One price of a PLU as a step line: a path for the stretches it was
// stored, and a dot for each such stretch that took no time.
void draw_steps(const Frame &frame, const std::vector<Run> &runs, PriceOf price, const std::string &colour, bool dashed,
                std::string *svg)
{
    std::string path, dots;
    for (const Run &run : runs) {
        const PricePoint &first = run.steps.front();
        // A run ending at its first time, as in a one-instant window or a PLU stored and removed
        // at one time, has all its steps at that time, so it becomes a dot at the last step's
        // price, the one that holds.
        if (run.end == first.at) {
            dots += "<circle cx=\"" + coord(x_of(frame, first.at)) + "\" cy=\"" +
                    coord(y_of(frame, price(run.steps.back()))) + "\" r=\"3\" fill=\"" + colour + "\"/>\n";
            continue;
        }
        // Each run starts its own subpath with M, so the gaps between runs stay blank within one
        // path element.
        path += "M" + coord(x_of(frame, first.at)) + " " + coord(y_of(frame, price(first)));
        for (std::size_t i = 1; i < run.steps.size(); ++i)
            path += "H" + coord(x_of(frame, run.steps[i].at)) + "V" + coord(y_of(frame, price(run.steps[i])));
        path += "H" + coord(x_of(frame, run.end));
    }
    // Dots are appended after the path so they are drawn over it.
    if (!path.empty())
        *svg += "<path d=\"" + path + "\" fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"2\"" +
                (dashed ? " stroke-dasharray=\"6 4\"" : "") + "/>\n";
    *svg += dots;
}

std::string legend_name(const PriceLine &line)
{
    // An unnamed PLU is shown by its number alone.
    return line.name.empty() ? line.number : line.number + " " + line.name;
}

std::string title_of(const std::vector<PriceLine> &lines)
{
    // The name is escaped here, so callers insert the title as it is; price_chart_svg uses it
    // twice, for the title element and for the heading.
    if (lines.size() == 1)
        return "Prices of PLU " + xml_text(legend_name(lines.front()));
    return "Prices of " + std::to_string(lines.size()) + " PLUs";
}

void draw_time_axis(const Frame &frame, std::string *svg)
{
    // The first step of the table whose ticks fit wins, and with none the axis gets no grid or
    // labels. A one-instant window widened to 60 seconds and starting on a 10-second mark gets
    // 10-second ticks, as 5-second steps would need 13.
    const TimeStep *chosen = nullptr;
    std::vector<Micros> ticks;
    for (const TimeStep &step : time_steps) {
        ticks = ticks_of(step, frame.axis_from, frame.axis_to);
        if (!ticks.empty()) {
            chosen = &step;
            break;
        }
    }
    if (!chosen)
        return;
    std::string grid, labels;
    std::string last_date;
    for (const Micros at : ticks) {
        const std::string x = coord(x_of(frame, at));
        grid += "<line x1=\"" + x + "\" y1=\"" + std::to_string(plot_top) + "\" x2=\"" + x + "\" y2=\"" +
                std::to_string(frame.plot_bottom) + "\"/>\n";
        labels += "<text x=\"" + x + "\" y=\"" + std::to_string(frame.plot_bottom + 18) + "\">" +
                  time_label(at, chosen->label) + "</text>\n";
        // Within a day the ticks tell the time; the date goes under the
        // first and under each that starts another day.
        const std::string date = time_label(at, TimeLabel::date);
        // The enum's order puts milliseconds, seconds and minutes before date, so this test picks
        // the labels that carry only a time of day.
        if (chosen->label <= TimeLabel::minutes && date != last_date)
            labels += "<text x=\"" + x + "\" y=\"" + std::to_string(frame.plot_bottom + 34) + "\">" + date +
                      "</text>\n";
        last_date = date;
    }
    *svg += "<g stroke=\"#dddddd\">\n" + grid + "</g>\n<g text-anchor=\"middle\">\n" + labels + "</g>\n";
}

void draw_price_axis(const Frame &frame, std::string *svg)
{
    std::string grid, labels;
    // Runs from low to high inclusive; price_axis made both multiples of step, so high itself gets
    // a line.
    for (long long price = frame.prices.low; price <= frame.prices.high; price += frame.prices.step) {
        const std::string y = coord(y_of(frame, price));
        grid += "<line x1=\"" + std::to_string(plot_left) + "\" y1=\"" + y + "\" x2=\"" + std::to_string(plot_right) +
                "\" y2=\"" + y + "\"/>\n";
        // dy 4 lowers the right-aligned label to sit centred on its grid line; prices are printed
        // as the stored integers.
        labels += "<text x=\"" + std::to_string(plot_left - 8) + "\" y=\"" + y + "\" dy=\"4\">" +
                  std::to_string(price) + "</text>\n";
    }
    *svg += "<g stroke=\"#dddddd\">\n" + grid + "</g>\n<g text-anchor=\"end\">\n" + labels + "</g>\n";
}

void draw_legend(const std::vector<PriceLine> &lines, int top, std::string *svg)
{
    *svg += "<g>\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Row i starts at top + 20i; the sample line runs through the row's middle and the text
        // baseline sits 4 px lower.
        const std::string y = std::to_string(top + static_cast<int>(i) * legend_row + legend_row / 2);
        const std::string text_y = std::to_string(top + static_cast<int>(i) * legend_row + legend_row / 2 + 4);
        // colours holds chart_max_lines entries, so there must be no more lines than that.
        const std::string colour = colours[i];
        *svg += "<line x1=\"90\" y1=\"" + y + "\" x2=\"114\" y2=\"" + y + "\" stroke=\"" + colour +
                "\" stroke-width=\"2\"/>\n";
        *svg += "<text x=\"120\" y=\"" + text_y + "\">" + xml_text(legend_name(lines[i])) + ": price</text>\n";
        *svg += "<line x1=\"460\" y1=\"" + y + "\" x2=\"484\" y2=\"" + y + "\" stroke=\"" + colour +
                "\" stroke-width=\"2\" stroke-dasharray=\"6 4\"/>\n";
        *svg += "<text x=\"490\" y=\"" + text_y + "\">second price</text>\n";
    }
    *svg += "</g>\n";
}

// The lowest and highest price drawn, if any is.
std::optional<std::pair<long long, long long>> price_range(const std::vector<PriceLine> &lines)
{
    std::optional<std::pair<long long, long long>> range;
    for (const PriceLine &line : lines) {
        for (const PricePoint &point : line.points) {
            // Only stored points count, since an unstored point's prices are never drawn.
            if (!point.stored)
                continue;
            // Both prices are taken, so the dashed second-price line also stays inside the axis.
            for (const long long price : {point.price, point.second_price}) {
                if (!range)
                    range.emplace(price, price);
                range->first = std::min(range->first, price);
                range->second = std::max(range->second, price);
            }
        }
    }
    return range;
}

} // namespace

std::string price_chart_svg(const std::vector<PriceLine> &lines, Micros since, Micros until)
{
    Frame frame{since, until, {}, 0};
    // A one-instant window would give x_of a zero span, so the axis alone is widened to 60 seconds
    // around the instant; the runs still use since and until, so they come out as dots in the
    // middle.
    if (since == until) {
        frame.axis_from = since - 30 * second;
        frame.axis_to = since + 30 * second;
    }
    // Without any stored price the default axis of 0 to 100 is kept.
    if (const auto range = price_range(lines))
        frame.prices = price_axis(range->first, range->second);
    // With one line the legend starts at 540 - 10 - 20 = 510 and the plot ends 48 px higher, at
    // 462, which leaves room for the two rows of time labels.
    const int legend_top = height - 10 - static_cast<int>(lines.size()) * legend_row;
    frame.plot_bottom = legend_top - below_plot;

    const std::string size = "width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(height) + "\"";
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" " +
                      size + " viewBox=\"0 0 " + std::to_string(width) + " " + std::to_string(height) +
                      "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    // The text shows the window as given, not the widened axis.
    const std::string window = window_time(since) + " to " + window_time(until) + " (UTC)";
    svg += "<title>" + title_of(lines) + ", " + window + "</title>\n";
    svg += "<rect " + size + " fill=\"#ffffff\"/>\n";
    svg += "<text x=\"" + std::to_string(width / 2) + "\" y=\"26\" text-anchor=\"middle\" font-size=\"16\">" +
           title_of(lines) + "</text>\n";
    svg += "<text x=\"" + std::to_string(width / 2) + "\" y=\"46\" text-anchor=\"middle\" fill=\"#555555\">" + window +
           "</text>\n";
    // The grids come first so every price line is drawn over them, and the plot's border comes
    // after to frame the grid ends.
    draw_price_axis(frame, &svg);
    draw_time_axis(frame, &svg);
    svg += "<rect id=\"plot\" x=\"" + std::to_string(plot_left) + "\" y=\"" + std::to_string(plot_top) +
           "\" width=\"" + std::to_string(plot_right - plot_left) + "\" height=\"" +
           std::to_string(frame.plot_bottom - plot_top) + "\" fill=\"none\" stroke=\"#888888\"/>\n";
    // Second prices first, so that a price line is never hidden under one.
    for (const bool second_prices : {true, false}) {
        // Colours go by position, so a PLU has one colour for both its prices and in the legend.
        for (std::size_t i = 0; i < lines.size(); ++i)
            draw_steps(frame, runs_of(lines[i], since, until), second_prices ? second_price_of : price_of, colours[i],
                       second_prices, &svg);
    }
    // The legend comes last, in the rows kept under the time labels.
    draw_legend(lines, legend_top, &svg);
    svg += "</svg>\n";
    return svg;
}

} // namespace tillstore
