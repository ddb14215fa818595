#include "numeric/TextParse.h"
#include "numeric/zelt_Raster.h"
#include "partition/mcmcLayerRegion.h"
#include "platform/TextIO.h"

#include <algorithm>
#include <fstream>
#include <string_view>
#include <vector>

// .seg file, ASCII, lines ended by "\n":
//   format ascii cr / image <name> / user TESSEL / width <w> / height <h> / segments <n> /
//   gray 0 (colour) or gray 1 (grey), with a blank before the newline / data
// then one run per line, "label row first_col last_col" (inclusive), row by row, left to right.
// Labels 0..n-1, rows 0..h-1, columns 0..w-1. The exchange format also has date, invert and
// flipflop lines; the reader takes the keyword lines in any order up to "data".

namespace {

/// Longest header line the reader takes: an image name and its keyword, with room to spare.
constexpr std::size_t kMaxHeaderLine = kMaxSegImageName + 64;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::vector<std::string_view> Words(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && IsBlank(line[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && !IsBlank(line[i])) {
            ++i;
        }
        if (i > start) {
            words.push_back(line.substr(start, i - start));
        }
    }
    return words;
}

/// The line without its end: "\n" is gone already, a "\r" before it goes too.
std::string_view Content(const std::string& line)
{
    std::string_view v(line);
    if (!v.empty() && v.back() == '\r') {
        v.remove_suffix(1);
    }
    return v;
}

/// A side: one whole number in 1..kMaxSegSide.
bool ParseSide(const std::vector<std::string_view>& words, int& side)
{
    std::int32_t v = 0;
    if (words.size() != 2 || !tessel::ParseInt32(words[1], v) || v < 1 || v > kMaxSegSide) {
        return false;
    }
    side = v;
    return true;
}

/// The name as written: the rest of the line after the keyword, blanks around it trimmed.
std::string_view RestAfterKeyword(std::string_view line, std::string_view keyword)
{
    std::size_t i = line.find(keyword) + keyword.size();
    while (i < line.size() && IsBlank(line[i])) {
        ++i;
    }
    std::size_t j = line.size();
    while (j > i && IsBlank(line[j - 1])) {
        --j;
    }
    return line.substr(i, j - i);
}

/// Positions scaled by to / from and rounded, every node and vertex of the pools.
void ScalePositions(mcmcLayerRegion& p, int to_rows, int from_rows, int to_cols, int from_cols)
{
    const double fr = static_cast<double>(to_rows);
    const double fc = static_cast<double>(to_cols);
    for (int i = 0; i < p.node_capacity; ++i) {
        mcmcNode& n = p.node_pool[i];
        n.row = RoundNearest(n.row * fr / from_rows);
        n.col = RoundNearest(n.col * fc / from_cols);
    }
    for (int i = 0; i < p.vertex_capacity; ++i) {
        mcmcVertex& v = p.vertex_pool[i];
        v.row = RoundNearest(v.row * fr / from_rows);
        v.col = RoundNearest(v.col * fc / from_cols);
    }
}

}  // namespace

bool mcmcLayerRegion::WriteSeg(const std::string& path, int height, int width,
                               const std::string& image_name, bool color)
{
    if (height < 1 || width < 1 || height > kMaxSegSide || width > kMaxSegSide ||
        static_cast<long long>(height) * width > kMaxSegPixels) {
        return false;
    }
    std::ofstream out = tessel::OpenTextOut(path);
    if (!out) {
        return false;
    }
    const int old_rows = rows;
    const int old_cols = cols;
    // A partition never sized has no positions to scale.
    const bool scaled = old_rows > 0 && old_cols > 0;
    if (scaled) {
        ScalePositions(*this, height, old_rows, width, old_cols);
    }
    rows = height;
    cols = width;

    Raster<int> map(height, width);
    const std::size_t pixels = static_cast<std::size_t>(height) * static_cast<std::size_t>(width);
    const int first = FirstRegion();
    std::fill(map.data, map.data + pixels, first);
    std::vector<int> number(static_cast<std::size_t>(region_capacity), -1);
    int segments = 0;
    if (first != -1) {
        FillLabelMap(map);
        // Stops early on a value its tables cannot hold; the map is written as it then is.
        map.RelabelRegions(true, nullptr);
        for (int r = FirstRegion(); r != -1; r = NextRegion()) {
            if (r >= 0 && r < region_capacity) {
                number[static_cast<std::size_t>(r)] = segments++;
            }
        }
    }
    // Pieces the rasterisation split off carry values that name no active region: they are
    // numbered after the regions, in increasing value, so every written label is counted.
    auto numbered = [&](int v) {
        return v >= 0 && v < region_capacity && number[static_cast<std::size_t>(v)] >= 0;
    };
    std::vector<int> extra;
    for (std::size_t i = 0; i < pixels; ++i) {
        const int v = map.data[i];
        if (v >= 0 && !numbered(v)) {
            extra.push_back(v);
        }
    }
    std::sort(extra.begin(), extra.end());
    extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
    const int regions = segments;
    segments += static_cast<int>(extra.size());
    for (std::size_t i = 0; i < pixels; ++i) {
        int& v = map.data[i];
        if (numbered(v)) {
            v = number[static_cast<std::size_t>(v)];
        } else if (v >= 0) {
            v = regions +
                static_cast<int>(std::lower_bound(extra.begin(), extra.end(), v) - extra.begin());
        } else {
            v = -1;
        }
    }

    // A line break in the name would end the header line early.
    std::string name = image_name.substr(0, image_name.find_first_of("\r\n"));
    if (name.size() > kMaxSegImageName) {
        name.resize(kMaxSegImageName);
    }
    out << "format ascii cr\n"
        << "image " << name << '\n'
        << "user TESSEL\n"
        << "width " << width << '\n'
        << "height " << height << '\n'
        << "segments " << segments << '\n'
        << (color ? "gray 0 \n" : "gray 1 \n") << "data\n";
    for (int r = 0; r < height; ++r) {
        const int* row = map[r];
        int c = 0;
        while (c < width) {
            const int label = row[c];
            int last = c;
            while (last + 1 < width && row[last + 1] == label) {
                ++last;
            }
            if (label >= 0) {
                out << label << ' ' << r << ' ' << c << ' ' << last << '\n';
            }
            c = last + 1;
        }
    }

    if (scaled) {
        ScalePositions(*this, old_rows, height, old_cols, width);
    }
    rows = old_rows;
    cols = old_cols;
    out.flush();
    const bool written = out.good();
    out.close();
    return written && !out.fail();
}

bool ReadSeg(const std::string& path, Matrix<int>& labels, std::string& image_name)
{
    std::ifstream in = tessel::OpenTextIn(path);
    if (!in) {
        return false;
    }
    std::string line;
    std::string name;
    int width = 0;
    int height = 0;
    bool first_line = true;
    bool data = false;
    while (!data && std::getline(in, line)) {
        const std::string_view text = Content(line);
        if (text.size() > kMaxHeaderLine) {
            return false;
        }
        const std::vector<std::string_view> words = Words(text);
        if (words.empty()) {
            continue;
        }
        const std::string_view key = words[0];
        if (first_line) {
            // Anything else is not a text segmentation.
            if (key != "format" || words.size() < 2 || words[1] != "ascii") {
                return false;
            }
            first_line = false;
        } else if (key == "data") {
            data = true;
        } else if (key == "width") {
            if (width != 0 || !ParseSide(words, width)) {
                return false;
            }
        } else if (key == "height") {
            if (height != 0 || !ParseSide(words, height)) {
                return false;
            }
        } else if (key == "image") {
            const std::string_view rest = RestAfterKeyword(text, key);
            if (rest.size() > kMaxSegImageName) {
                return false;
            }
            name.assign(rest);
        } else if (key != "date" && key != "user" && key != "segments" && key != "gray" &&
                   key != "invert" && key != "flipflop") {
            return false;
        }
    }
    if (!data || width == 0 || height == 0 ||
        static_cast<long long>(width) * height > kMaxSegPixels) {
        return false;
    }

    Matrix<int> map(height, width);
    std::fill(map.data, map.data + static_cast<std::size_t>(width) * height, 0);
    while (std::getline(in, line)) {
        const std::vector<std::string_view> words = Words(Content(line));
        if (words.empty()) {
            continue;
        }
        std::int32_t v[4] = {};
        if (words.size() != 4) {
            return false;
        }
        for (int k = 0; k < 4; ++k) {
            if (!tessel::ParseInt32(words[k], v[k])) {
                return false;
            }
        }
        const std::int32_t label = v[0];
        const std::int32_t row = v[1];
        if (label < 0) {
            return false;
        }
        if (row < 0 || row >= height) {
            continue;
        }
        const std::int32_t c0 = std::max<std::int32_t>(v[2], 0);
        const std::int32_t c1 = std::min<std::int32_t>(v[3], width - 1);
        for (std::int32_t c = c0; c <= c1; ++c) {
            map.Data(row, c) = label;
        }
    }
    if (in.bad()) {
        return false;
    }
    labels = map;
    image_name = name;
    return true;
}
