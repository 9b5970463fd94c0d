// Labels: the QR code read back by a real scanner program (zbarimg) from the PNG and from the SVG
// rasterised by librsvg, the PNG's size, and a unit's hostile texts: well-formed XML that shows
// them as text, and long texts cut with an ellipsis within the width.
#include <gtest/gtest.h>

#include "label.h"
#include "label_layout.h"
#include "label_text.h"
#include "scratch_files.h"
#include "shell_command.h"

namespace {

const std::string run_id = "0123456789abcdef0123456789abcdef";

run_row passed_row() {
    run_row row;
    row.id = run_id;
    row.serial = "SIM0001";
    row.product_id = 0xF373;
    row.version = "v2.31";
    row.result = std::string(result_passed);
    row.started_at = "2027-01-02T08:00:00Z";
    row.finished_at = "2027-01-02T08:01:30Z";
    return row;
}

// What zbarimg reads from the image at `path`: the QR code's text.
std::string scanned(const std::filesystem::path& path) {
    return output_of(std::string(ZBARIMG_PATH) + " --quiet --raw " + quoted(path) + " 2>/dev/null");
}

// The width and height a PNG's header states.
std::pair<std::uint32_t, std::uint32_t> png_size(std::string_view png) {
    const auto be32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(png[at])) << 24 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 3]));
    };
    if (png.size() < 24 || png.substr(0, 8) != "\x89PNG\r\n\x1a\n" || png.substr(12, 4) != "IHDR")
        return {0, 0};
    return {be32(16), be32(20)};
}

label_fields passed_row_fields() {
    return label_fields_for(passed_row(), "", "http://h");
}

class label_test : public ::testing::Test {
protected:
    void SetUp() override {
        folder = make_scratch_folder("label-");
        ASSERT_FALSE(folder.empty());
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // The SVG rasterised at 300 dpi by librsvg.
    std::filesystem::path rasterised(const std::string& svg, const std::string& name) {
        EXPECT_TRUE(write_file(folder / (name + ".svg"), svg));
        const std::filesystem::path png = folder / (name + ".png");
        EXPECT_EQ(std::system((std::string(RSVG_CONVERT_PATH) + " --dpi-x 300 --dpi-y 300 -o " +
                               quoted(png) + " " + quoted(folder / (name + ".svg")))
                                  .c_str()),
                  0);
        return png;
    }

    std::filesystem::path folder;
};

// The version on the label is the one the unit leaves with: under an order, what its main
// firmware answered; else the bootloader's answer, the only one the run had.
TEST(label_fields, the_version_is_the_main_firmwares_when_the_run_reached_it) {
    struct version_case {
        std::string version, app_version, shown;
    };
    const std::vector<version_case> cases{
        {"BL v1.04", "FW v2.31", "FW v2.31"},
        {"BL v1.04", "", "BL v1.04"},
        {"", "", ""},
    };
    for (const version_case& one : cases) {
        run_row row = passed_row();
        row.version = one.version;
        row.app_version = one.app_version;
        EXPECT_EQ(label_fields_for(row, "WO-1", "http://h").version, one.shown) << one.app_version;
    }
}

TEST_F(label_test, png_is_62_mm_at_300_dpi_and_its_qr_code_holds_the_runs_url) {
    const label_fields fields = label_fields_for(passed_row(), "PO-4711", "http://10.0.0.5:8780/");
    EXPECT_EQ(fields.url, "http://10.0.0.5:8780/runs/" + run_id);
    std::string error;
    const std::optional<std::string> png = label_png(fields, error);
    ASSERT_TRUE(png) << error;
    EXPECT_EQ(png_size(*png), (std::pair<std::uint32_t, std::uint32_t>{732, 342}));
    ASSERT_TRUE(write_file(folder / "label.png", *png));
    EXPECT_EQ(scanned(folder / "label.png"), fields.url + "\n");
}

TEST_F(label_test, svg_is_62_mm_wide_and_its_qr_code_holds_the_runs_url) {
    const label_fields fields =
        label_fields_for(passed_row(), "", "https://station.example.com/line-2");
    std::string error;
    const std::optional<std::string> svg = label_svg(fields, error);
    ASSERT_TRUE(svg) << error;
    EXPECT_NE(svg->find("width=\"62mm\" height=\"29mm\" viewBox=\"0 0 732 342\""),
              std::string::npos);
    const std::filesystem::path png = rasterised(*svg, "label");
    const std::vector<std::uint8_t> bytes = file_bytes(png);
    // 62 mm by 29 mm at 300 dpi, each rounded up to a whole pixel by librsvg.
    EXPECT_EQ(png_size(std::string(bytes.begin(), bytes.end())),
              (std::pair<std::uint32_t, std::uint32_t>{733, 343}));
    EXPECT_EQ(scanned(png), "https://station.example.com/line-2/runs/" + run_id + "\n");
}

TEST_F(label_test, shows_the_runs_fields_and_leaves_an_empty_order_out) {
    std::string error;
    run_row row = passed_row();
    const std::optional<label_layout> layout =
        lay_out_label(label_fields_for(row, "PO-4711", "http://h"), error);
    ASSERT_TRUE(layout) << error;
    std::vector<std::string> texts;
    for (const label_line& line : layout->lines)
        texts.push_back(line.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"SIM0001", "Product 0xF373", "Firmware v2.31",
                                               "Order PO-4711", "PASSED", "2027-01-02 08:01 UTC"}));
    // A run still going has no end yet: the label gives its start. No order, no order line.
    row.finished_at.clear();
    row.result = std::string(result_running);
    row.product_id = 0x2A;
    const std::optional<label_layout> running =
        lay_out_label(label_fields_for(row, " \t", "http://h"), error);
    ASSERT_TRUE(running) << error;
    texts.clear();
    for (const label_line& line : running->lines)
        texts.push_back(line.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"SIM0001", "Product 0x002A", "Firmware v2.31",
                                               "RUNNING", "2027-01-02 08:00 UTC"}));
    for (std::size_t i = 1; i < running->lines.size(); ++i)
        EXPECT_GT(running->lines[i].y, running->lines[i - 1].y);
    EXPECT_LT(running->lines.back().y, label_height_px);
}

TEST_F(label_test, hostile_texts_stay_text_in_well_formed_svg) {
    label_fields fields = label_fields_for(passed_row(), "", "http://h:1");
    // Short enough to be shown whole.
    fields.serial = "<i>&\"'</i>";
    fields.order = "A&B \"q\" ]]> <!--";
    fields.version = "v1\xff\xfe.2\n\t\x01x\xC0\xAF";
    fields.result = "<svg onload=x>";
    std::string error;
    const std::optional<std::string> svg = label_svg(fields, error);
    ASSERT_TRUE(svg) << error;
    ASSERT_TRUE(write_file(folder / "hostile.svg", *svg));
    // Python's XML parser: the document must parse, hold no element but the label's own, and
    // give the texts back as the unit sent them (invalid UTF-8 as U+FFFD, controls as spaces).
    const std::string script =
        "import sys, xml.etree.ElementTree as t\n"
        "root = t.parse(sys.argv[1]).getroot()\n"
        "for e in root.iter(): print(e.tag.split('}')[1], ascii(e.text or ''))\n";
    ASSERT_TRUE(write_file(folder / "read.py", script));
    const std::string parsed =
        output_of(std::string(PYTHON_PATH) + " " + quoted(folder / "read.py") + " " +
                  quoted(folder / "hostile.svg") + " 2>&1");
    EXPECT_EQ(parsed,
              "svg '\\n'\n"
              "rect ''\n"
              "path ''\n"
              "text '<i>&\"\\'</i>'\n"
              "text 'Product 0xF373'\n"
              "text 'Firmware v1\\ufffd\\ufffd.2 x\\ufffd\\ufffd'\n"
              "text 'Order A&B \"q\" ]]> <!--'\n"
              "text '<SVG ONLOAD=X>'\n"
              "text '2027-01-02 08:01 UTC'\n");
    // The PNG of the same fields draws them and keeps its code readable.
    const std::optional<std::string> png = label_png(fields, error);
    ASSERT_TRUE(png) << error;
    ASSERT_TRUE(write_file(folder / "hostile.png", *png));
    EXPECT_EQ(scanned(folder / "hostile.png"), fields.url + "\n");
}

TEST_F(label_test, long_texts_are_cut_with_an_ellipsis_within_the_width) {
    label_fields fields = label_fields_for(passed_row(), "", "http://h:1");
    fields.serial = std::string(200, 'W');
    fields.version = "";
    for (int i = 0; i < 60; ++i)
        fields.version += "\xC3\x9C\xE2\x82\xAC";  // Ü€: cut between characters only
    fields.order = std::string(3000, 'm');
    std::string error;
    const std::optional<label_layout> layout = lay_out_label(fields, error);
    ASSERT_TRUE(layout) << error;
    const std::string ellipsis = "\xE2\x80\xA6";
    const double right = layout->qr_x + (layout->qr_modules + 4) * layout->module_px;
    for (const label_line& line : layout->lines) {
        EXPECT_LE(line.width, line.max_width) << line.text;
        EXPECT_LE(line.x + line.width, label_width_px) << line.text;
        // Clear of the QR code and its quiet zone.
        EXPECT_GE(line.x, right) << line.text;
        EXPECT_EQ(printable_text(line.text), line.text);
        EXPECT_NEAR(line.width, text_width(line.text, line.size, line.bold), 0.01);
    }
    const std::vector<label_line>& lines = layout->lines;
    ASSERT_EQ(lines.size(), 6u);
    for (const std::size_t cut : {0u, 2u, 3u}) {
        EXPECT_TRUE(lines[cut].text.ends_with(ellipsis)) << lines[cut].text;
        EXPECT_GT(lines[cut].width, lines[cut].max_width * 0.9) << lines[cut].text;
    }
    EXPECT_EQ(lines[0].text, std::string(lines[0].text.size() - 3, 'W') + ellipsis);
    EXPECT_FALSE(lines[1].text.ends_with(ellipsis));
    // Drawn, the code still reads: no text runs over it.
    const std::optional<std::string> png = label_png(fields, error);
    ASSERT_TRUE(png) << error;
    ASSERT_TRUE(write_file(folder / "long.png", *png));
    EXPECT_EQ(scanned(folder / "long.png"), fields.url + "\n");
    const std::optional<std::string> svg = label_svg(fields, error);
    ASSERT_TRUE(svg) << error;
    EXPECT_EQ(scanned(rasterised(*svg, "long")), fields.url + "\n");
}

TEST_F(label_test, refuses_a_url_too_long_for_a_readable_code) {
    label_fields fields = label_fields_for(passed_row(), "", "http://h:1/" + std::string(400, 'a'));
    std::string error;
    EXPECT_FALSE(label_png(fields, error));
    EXPECT_EQ(error, "the run's URL is too long for a QR code on the label (" +
                         std::to_string(fields.url.size()) + " bytes)");
    error.clear();
    EXPECT_FALSE(label_svg(fields, error));
    EXPECT_FALSE(error.empty());
}

// What a station's public URL is checked by at start: the same bound as the label's own.
TEST_F(label_test, a_url_fits_exactly_where_the_label_takes_it) {
    std::size_t longest = 0;
    for (std::size_t length = 200; length <= 320; ++length) {
        const std::string url = "http://h/" + std::string(length - 9, 'a');
        label_fields fields = passed_row_fields();
        fields.url = url;
        std::string error;
        const bool drawn = label_svg(fields, error).has_value();
        EXPECT_EQ(label_url_fits(url), drawn) << length << " bytes: " << error;
        if (drawn) longest = length;
    }
    // The bound lies inside the lengths tried.
    EXPECT_GT(longest, 200u);
    EXPECT_LT(longest, 320u);
}

TEST(label_text, makes_a_units_bytes_printable_and_escapes_them_for_xml) {
    const std::vector<std::pair<std::string, std::string>> printable = {
        {"SIM0001", "SIM0001"},
        {"  a \t\n b  ", "a b"},
        {"\x01\x7f", ""},
        {"a\xff"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong "/"
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate half
        {"\xEF\xBF\xBF", "\xEF\xBF\xBD"},                          // U+FFFF
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
        {"\xC2\x85"
         "x",
         "x"},                                     // a C1 control
        {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut short
        {"\xC3\x9C\xE2\x82\xAC\xF0\x9F\x94\xA7", "\xC3\x9C\xE2\x82\xAC\xF0\x9F\x94\xA7"},
    };
    for (const auto& [text, expected] : printable)
        EXPECT_EQ(printable_text(text), expected) << text;
    EXPECT_EQ(xml_escaped("<a href=\"x\">'&'</a>"),
              "&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;&lt;/a&gt;");
    EXPECT_EQ(last_character_size("a\xF0\x9F\x94\xA7"), 4u);
    EXPECT_EQ(last_character_size("a\xC3\x9C"), 2u);
    EXPECT_EQ(last_character_size("ab"), 1u);
}

}  // namespace
