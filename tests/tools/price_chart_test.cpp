// tillstore history plu KEY... --svg, against a store file and a database
// on the test server: the picture is rendered by a real SVG renderer
// (rsvg-convert) and its pixels are read back, so what is checked is what
// a person sees: each price line at the height the price axis gives its
// price, at the place the time axis gives its time.
#include "tillstore_run.h"

#include "iso_time.h"

#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using namespace tillstore_run;
using store::Micros;

struct Colour {
    int red, green, blue;
};

constexpr Colour first_line = {0x1f, 0x77, 0xb4};
constexpr Colour second_line = {0xd6, 0x27, 0x28};

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;

    bool near(int x, int y, Colour colour) const
    {
        if (x < 0 || y < 0 || x >= width || y >= height)
            return false;
        const unsigned char *pixel = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
        return std::abs(pixel[0] - colour.red) + std::abs(pixel[1] - colour.green) +
                   std::abs(pixel[2] - colour.blue) <
               60;
    }
};

// The picture rsvg-convert makes of `svg`, at its own size.
Picture render(const tt::TempDir &dir, const std::string &svg)
{
    const std::string svg_file = dir.file("chart.svg");
    const std::string png_file = dir.file("chart.png");
    tt::write_file(svg_file, svg);
    std::remove(png_file.c_str());
    const std::string command = "rsvg-convert -o '" + png_file + "' '" + svg_file + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << "rsvg-convert could not render:\n" << svg;
    Picture picture;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, png_file.c_str())) {
        ADD_FAILURE() << "no picture: " << image.message;
        return picture;
    }
    image.format = PNG_FORMAT_RGB;
    picture.width = static_cast<int>(image.width);
    picture.height = static_cast<int>(image.height);
    picture.rgb.resize(PNG_IMAGE_SIZE(image));
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr)) << image.message;
    return picture;
}

// Where the SVG says the plot is, and the price and time its edges stand
// for (from the labels of the price axis, and the window).
struct Axes {
    double left = 0, top = 0, width = 0, height = 0;
    double price_y0 = 0, price0 = 0, price_y1 = 0, price1 = 0;
    Micros since = 0, until = 0;

    int x_of(Micros at) const
    {
        return static_cast<int>(left + static_cast<double>(at - since) / static_cast<double>(until - since) * width);
    }
    int y_of(long long price) const
    {
        return static_cast<int>(price_y0 + (static_cast<double>(price) - price0) * (price_y1 - price_y0) /
                                               (price1 - price0) + 0.5);
    }
};

// The number in `svg` after `name="` at or after `from`, and where it ends.
double attribute(const std::string &svg, const std::string &name, std::size_t *from)
{
    const std::size_t at = svg.find(name + "=\"", *from);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no " << name << " after " << *from << " in\n" << svg;
        *from = svg.size();
        return 0;
    }
    *from = at + name.size() + 2;
    return std::stod(svg.substr(*from, svg.find('"', *from) - *from));
}

Axes read_axes(const std::string &svg, Micros since, Micros until)
{
    Axes axes;
    axes.since = since;
    axes.until = until;
    std::size_t at = svg.find("<rect id=\"plot\"");
    EXPECT_NE(at, std::string::npos) << svg;
    axes.left = attribute(svg, "x", &at);
    axes.top = attribute(svg, "y", &at);
    axes.width = attribute(svg, "width", &at);
    axes.height = attribute(svg, "height", &at);
    // The price labels: <text x=".." y="Y" dy="4">PRICE</text>, lowest first.
    std::vector<std::pair<double, double>> labels;
    for (std::size_t label = svg.find("\" dy=\"4\">"); label != std::string::npos;
         label = svg.find("\" dy=\"4\">", label + 1)) {
        const std::size_t y = svg.rfind("y=\"", label) + 3;
        const std::size_t price = label + 9;
        labels.emplace_back(std::stod(svg.substr(y, label - y)),
                            std::stod(svg.substr(price, svg.find('<', price) - price)));
    }
    EXPECT_GE(labels.size(), 2u) << "the price axis has no labels";
    if (labels.size() >= 2) {
        std::tie(axes.price_y0, axes.price0) = labels.front();
        std::tie(axes.price_y1, axes.price1) = labels.back();
    }
    return axes;
}

Micros time_of(const std::string &text)
{
    Micros at = 0;
    std::string why;
    EXPECT_TRUE(store::parse_time(text, &at, &why)) << text << ": " << why;
    return at;
}

// Whether a line of `colour` crosses column x within two pixels of y;
// with `dashed`, anywhere within six pixels either side of x.
bool line_at(const Picture &picture, int x, int y, Colour colour, bool dashed = false)
{
    const int reach = dashed ? 6 : 0;
    for (int dx = -reach; dx <= reach; ++dx) {
        for (int dy = -2; dy <= 2; ++dy) {
            if (picture.near(x + dx, y + dy, colour))
                return true;
        }
    }
    return false;
}

// Whether anything of `colour` is drawn in column x of the plot.
bool drawn_in_column(const Picture &picture, const Axes &axes, int x, Colour colour)
{
    for (int y = static_cast<int>(axes.top) - 3; y <= static_cast<int>(axes.top + axes.height) + 3; ++y) {
        if (picture.near(x, y, colour))
            return true;
    }
    return false;
}

std::string svg_of(const tt::TempDir &dir, const std::string &store, std::vector<std::string> args)
{
    args.insert(args.begin(), {"history", "plu"});
    const Result result = tillstore(dir, with_store(store, args));
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return result.out;
}

// A PLU's prices at a time: price and second price, or not stored.
struct Expected {
    bool stored;
    long long price, second_price;
};

constexpr Expected gone = {false, 0, 0};

void expect_prices(const Picture &picture, const Axes &axes, Micros at, Colour colour, Expected expected,
                   const std::string &what)
{
    const int x = axes.x_of(at);
    if (!expected.stored) {
        EXPECT_FALSE(drawn_in_column(picture, axes, x, colour)) << what << ": a line where the PLU was not stored";
        return;
    }
    EXPECT_TRUE(line_at(picture, x, axes.y_of(expected.price), colour)) << what << ": no price " << expected.price;
    EXPECT_TRUE(line_at(picture, x, axes.y_of(expected.second_price), colour, true))
        << what << ": no second price " << expected.second_price;
}

// A history of two PLUs, a change a transaction, with a pause between
// them so that each holds for a good part of the picture:
//   t[0] 5000 added at 300 (second price 250)
//   t[1] 4011 added at 100 (80)
//   t[2] 4011 to 200
//   t[3] 5000 deleted
//   t[4] 4011 to 150
std::vector<Micros> two_plu_history(const tt::TempDir &dir, const std::string &store)
{
    const std::vector<std::pair<std::vector<std::string>, std::string>> changes = {
        {{"import", "plu", "-"}, "plu_number,price,second_price\n5000,300,250\n"},
        {{"import", "plu", "-"}, "plu_number,price,second_price\n4011,100,80\n"},
        {{"import", "--update", "plu", "-"}, "plu_number,price\n4011,200\n"},
        {{"delete", "plu", "-"}, "5000\n"},
        {{"import", "--update", "plu", "-"}, "plu_number,price\n4011,150\n"}};
    for (const auto &[args, input] : changes) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        const Result done = tillstore(dir, with_store(store, args), input);
        EXPECT_EQ(done.code, 0) << done.err;
    }
    std::vector<Micros> times;
    for (const std::string &text : transaction_times(dir, store))
        times.push_back(time_of(text));
    return times;
}

Micros between(Micros from, Micros to)
{
    return from + (to - from) / 2;
}

TEST(PriceChart, EachPriceIsDrawnAtItsHeightFromItsTimeToTheNextChange)
{
    tt::TempDir dir;
    const std::string store = tt::new_store(dir);
    tt::create_store(store, {});
    const std::vector<Micros> t = two_plu_history(dir, store);
    ASSERT_EQ(t.size(), 5u);

    struct Sample {
        Micros at;
        Expected plu_4011, plu_5000;
    };
    struct Case {
        const char *name;
        Micros since, until;
        std::vector<Sample> samples;
    };
    const Micros after_all = t[4] + (t[4] - t[3]);
    const Micros quiet = between(t[2], t[3]); // 4011 at 200, 5000 at 300
    const Case cases[] = {
        {"4011 added and 5000 deleted in the window",
         between(t[0], t[1]),
         after_all,
         {{between(t[0], t[1]) + (t[1] - t[0]) / 4, gone, {true, 300, 250}},
          {between(t[1], t[2]), {true, 100, 80}, {true, 300, 250}},
          {quiet, {true, 200, 80}, {true, 300, 250}},
          {between(t[3], t[4]), {true, 200, 80}, gone},
          {between(t[4], after_all), {true, 150, 80}, gone}}},
        {"a window with no change in it",
         between(t[2], quiet),
         between(quiet, t[3]),
         {{between(t[2], quiet) + 1, {true, 200, 80}, {true, 300, 250}},
          {quiet, {true, 200, 80}, {true, 300, 250}},
          {between(quiet, t[3]) - 1, {true, 200, 80}, {true, 300, 250}}}},
        {"the whole history, from before 5000 was added",
         t[0] - (t[1] - t[0]),
         after_all,
         {{t[0] - (t[1] - t[0]) / 2, gone, gone}, {between(t[0], t[1]), gone, {true, 300, 250}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string since = store::format_time(c.since);
        const std::string until = store::format_time(c.until);
        const std::string svg = svg_of(dir, store, {"4011", "5000", "--svg", "--since", since, "--until", until});
        // The same journal and window give the same bytes.
        EXPECT_EQ(svg_of(dir, store, {"4011", "5000", "--svg", "--since", since, "--until", until}), svg);
        const Picture picture = render(dir, svg);
        EXPECT_EQ(picture.width, 960);
        EXPECT_EQ(picture.height, 540);
        const Axes axes = read_axes(svg, c.since, c.until);
        for (const Sample &sample : c.samples) {
            const std::string when = store::format_time(sample.at);
            expect_prices(picture, axes, sample.at, first_line, sample.plu_4011, "4011 at " + when);
            expect_prices(picture, axes, sample.at, second_line, sample.plu_5000, "5000 at " + when);
        }
    }

    // A window of one instant: each price stored then is a dot, in the
    // middle of the picture.
    const std::string instant = store::format_time(quiet);
    const std::string svg = svg_of(dir, store, {"4011", "5000", "--svg", "--since", instant, "--until", instant});
    const Picture picture = render(dir, svg);
    const Axes axes = read_axes(svg, quiet - 1, quiet + 1);
    const int middle = static_cast<int>(axes.left + axes.width / 2);
    EXPECT_TRUE(line_at(picture, middle, axes.y_of(200), first_line)) << svg;
    EXPECT_TRUE(line_at(picture, middle, axes.y_of(300), second_line)) << svg;
    EXPECT_FALSE(drawn_in_column(picture, axes, middle - 20, first_line)) << svg;
}

TEST(PriceChart, APluWithoutEntriesIsAFlatLineAtItsStoredPriceUnderItsNameEscaped)
{
    tt::TempDir dir;
    const std::string store = tt::new_store(dir);
    tt::create_store(store, {});
    const std::string name = "A&B <\"x\"> caf\xe9"; // a byte of a single-byte code page
    ASSERT_EQ(tillstore(dir, with_store(store, {"import", "plu", "-"}),
                        "plu_number,name_in_pos,price,second_price\n4011,\"" + std::string("A&B <\"\"x\"\"> caf\xe9") +
                            "\",129,119\n")
                  .code,
              0);
    ASSERT_EQ(tillstore(dir, with_store(store, {"prune", "--before", "9999-01-01"})).code, 0);
    ASSERT_EQ(transaction_times(dir, store).size(), 0u);

    const Micros before = store::now_utc();
    const std::string svg = svg_of(dir, store, {"4011", "--svg"});
    const Micros after = store::now_utc();
    EXPECT_NE(svg.find("00000000004011 A&amp;B &lt;&quot;x&quot;&gt; caf\xef\xbf\xbd"), std::string::npos) << svg;
    const Picture picture = render(dir, svg);
    // The window is the day before now; whichever instant now was, these
    // are well inside it.
    const Axes axes = read_axes(svg, before - 86400LL * 1000000, after);
    for (const double share : {0.1, 0.5, 0.9}) {
        const Micros at = axes.since + static_cast<Micros>(share * static_cast<double>(axes.until - axes.since));
        expect_prices(picture, axes, at, first_line, {true, 129, 119}, "at " + std::to_string(share));
    }

    // A PLU neither stored nor ever journaled has no prices to draw.
    const Result unknown = tillstore(dir, with_store(store, {"history", "plu", "4011", "4012", "--svg"}));
    EXPECT_EQ(unknown.code, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "tillstore: PLU 00000000004012 is not in the store and has no journal entries\n");
}

} // namespace
