/*
 * Reads INI text line by line into a map of sections holding raw strings, and converts a value
 * only when a typed look-up asks for it. parse() therefore reports broken lines, while a number
 * out of range surfaces later as a ConfigError from the look-up. Numeric and boolean look-ups
 * answer a missing or unreadable value with the caller's fallback, and the numeric ones throw for
 * a value that is readable but not allowed.
 */
#include "simconfig.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ksim {

namespace {

std::string trim(const std::string &s)
{
    // isspace() is undefined for negative char values, hence the casts; a blank string gives an
    // empty one.
    size_t b = 0;
    size_t e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

// A ';' or '#' at the start of a line or after white space starts a comment.
std::string stripComment(const std::string &s)
{
    for (size_t i = 0; i < s.size(); ++i) {
        // Without white space before it the sign belongs to the value: "a;b" stays whole, "a ;b"
        // is cut to "a ".
        if ((s[i] == ';' || s[i] == '#')
            && (i == 0 || std::isspace(static_cast<unsigned char>(s[i - 1]))))
            return s.substr(0, i);
    }
    return s;
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string number(double v)
{
    std::ostringstream out;
    out << v;
    return out.str();
}

const ConfigSection &emptySection()
{
    static const ConfigSection empty;
    return empty;
}

} // namespace

std::string ConfigSection::getString(const std::string &key, const std::string &fallback) const
{
    auto it = values_.find(key);
    return it == values_.end() ? fallback : it->second;
}

int64_t ConfigSection::getInt(const std::string &key,
                              int64_t fallback,
                              int64_t min,
                              int64_t max) const
{
    auto it = values_.find(key);
    if (it == values_.end() || it->second.empty())
        return fallback;
    const std::string &v = it->second;
    const char *begin = v.c_str();
    char *end = nullptr;
    // strtoll() sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    // Base 0 lets the prefix decide: 0x10 is 16 and 010 is octal, 8.
    const long long parsed = std::strtoll(begin, &end, 0);
    int64_t value = parsed;
    // For "1e6" strtoll() stops at the e, and strtod() then reads 1000000; "1.5" is refused and
    // "abc" gives the fallback. The negated range test also catches nan.
    if (end == begin || *end != '\0') {
        // Whole numbers may be written as floating point ("1e6").
        const double d = std::strtod(begin, &end);
        if (end == begin || *end != '\0')
            return fallback;
        // -2^63 is exact in a double, 2^63 is the first value beyond int64_t.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != std::trunc(d))
            refuse(key,
                   "not a whole number from " + std::to_string(min) + " to " + std::to_string(max));
        value = int64_t(d);
    } else if (errno == ERANGE) {
        refuse(key, "beyond the range of a 64-bit integer");
    }
    if (value < min || value > max)
        refuse(key, "outside " + std::to_string(min) + " to " + std::to_string(max));
    return value;
}

double ConfigSection::getDouble(const std::string &key,
                                double fallback,
                                double min,
                                double max) const
{
    auto it = values_.find(key);
    if (it == values_.end() || it->second.empty())
        return fallback;
    const char *begin = it->second.c_str();
    char *end = nullptr;
    const double d = std::strtod(begin, &end);
    if (end == begin || *end != '\0')
        return fallback;
    // strtod() accepts "nan" and "inf" and turns "1e999" into infinity, and nan would pass the
    // range test below.
    if (!std::isfinite(d))
        refuse(key, "not a finite number");
    if (d < min || d > max)
        refuse(key, "outside " + number(min) + " to " + number(max));
    return d;
}

double ConfigSection::getHz(const std::string &key, double fallback) const
{
    const double hz = getDouble(key, fallback, 0, kMaxConfigHz);
    // getDouble() lets through the gap between 0 and kMinConfigHz, so 0.0005 is refused here; the
    // fallback goes through the same test.
    if (hz != 0 && hz < kMinConfigHz)
        refuse(key, "neither 0 nor from " + number(kMinConfigHz) + " to " + number(kMaxConfigHz));
    return hz;
}

void ConfigSection::refuse(const std::string &key, const std::string &reason) const
{
    throw ConfigError("[" + name_ + "] " + key + " = " + getString(key) + ": " + reason);
}

bool ConfigSection::getBool(const std::string &key, bool fallback) const
{
    auto it = values_.find(key);
    if (it == values_.end())
        return fallback;
    const std::string v = lower(it->second);
    if (v == "1" || v == "true" || v == "yes" || v == "on")
        return true;
    if (v == "0" || v == "false" || v == "no" || v == "off")
        return false;
    return fallback;
}

std::vector<std::string> ConfigSection::getList(const std::string &key) const
{
    std::vector<std::string> out;
    std::stringstream ss(getString(key));
    std::string item;
    while (std::getline(ss, item, ',')) {
        item = trim(item);
        if (!item.empty())
            out.push_back(item);
    }
    return out;
}

std::map<std::string, std::string> ConfigSection::withPrefix(const std::string &prefix) const
{
    std::map<std::string, std::string> out;
    for (const auto &[k, v] : values_) {
        // Strictly longer, so a key equal to the prefix does not end up under an empty name.
        if (k.size() > prefix.size() && k.compare(0, prefix.size(), prefix) == 0)
            out[k.substr(prefix.size())] = v;
    }
    return out;
}

std::optional<Config> Config::parse(const std::string &text, std::string *error)
{
    Config cfg;
    // Keys ahead of the first header land in the section with the empty name.
    std::string current;
    std::stringstream ss(text);
    std::string raw;
    int lineNo = 0;
    while (std::getline(ss, raw)) {
        ++lineNo;
        std::string line = trim(stripComment(raw));
        if (line.empty())
            continue;
        if (line.front() == '[') {
            // A lone "[" fails here as well, so the line has at least two characters when size() -
            // 2 is taken.
            if (line.back() != ']') {
                if (error)
                    *error = "line " + std::to_string(lineNo) + ": unterminated section: " + raw;
                return std::nullopt;
            }
            current = trim(line.substr(1, line.size() - 2));
            // Creates the section even when no keys follow; a repeated header continues the
            // earlier section.
            cfg.section(current);
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) {
            if (error)
                *error = "line " + std::to_string(lineNo) + ": expected key = value: " + raw;
            return std::nullopt;
        }
        // The first = splits the line, so a value may contain more of them; a repeated key keeps
        // its last value.
        cfg.section(current).set(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
    }
    return cfg;
}

std::optional<Config> Config::load(const std::string &path, std::string *error)
{
    // Binary mode leaves carriage returns in; trim() removes them as white space.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error)
            *error = "cannot open " + path;
        return std::nullopt;
    }
    std::stringstream buf;
    buf << in.rdbuf();
    return parse(buf.str(), error);
}

const ConfigSection &Config::section(const std::string &name) const
{
    auto it = sections_.find(name);
    return it == sections_.end() ? emptySection() : it->second;
}

ConfigSection &Config::section(const std::string &name)
{
    auto it = sections_.find(name);
    if (it == sections_.end())
        it = sections_.emplace(name, ConfigSection(name)).first;
    return it->second;
}

} // namespace ksim
