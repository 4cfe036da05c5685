// Simulator configuration: an INI file of sections and key = value pairs (KESTRIX_SIM_CONFIG),
// read into plain sections with typed look-ups. Every key is described in docs/simulator.md.
#pragma once

#include <climits>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ksim {

// A value that is present but that its key cannot take: an integer beyond the type that holds
// it, a number that is not finite or one outside the range its key allows. The typed look-ups
// throw it; World refuses the whole configuration with its text.
class ConfigError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Longest time a key in milliseconds may give, either way (about 31 years): every such time
// stays representable on the board's clock, also when added to the present time.
constexpr double kMaxConfigMs = 1e12;
// Range of a frequency key (0 = absent): every period stays a finite number of picoseconds.
constexpr double kMinConfigHz = 1e-3;
constexpr double kMaxConfigHz = 1e12;
// Highest rate a key in counts per second may give.
constexpr double kMaxConfigCps = 1e12;

class ConfigSection
{
public:
    ConfigSection() = default;
    explicit ConfigSection(std::string name)
        : name_(std::move(name))
    {}

    const std::string &name() const { return name_; }
    bool has(const std::string &key) const { return values_.count(key) != 0; }
    void set(const std::string &key, const std::string &value) { values_[key] = value; }
    const std::map<std::string, std::string> &values() const { return values_; }

    std::string getString(const std::string &key, const std::string &fallback = {}) const;
    // Integers accept decimal and 0x-prefixed hexadecimal, or a whole number in floating-point
    // form ("1e6"); an unparsable value gives the fallback. A number outside [min, max] (by
    // default the range of int64_t) or not whole throws ConfigError.
    int64_t getInt(const std::string &key,
                   int64_t fallback = 0,
                   int64_t min = std::numeric_limits<int64_t>::min(),
                   int64_t max = std::numeric_limits<int64_t>::max()) const;
    // An integer that must fit an int.
    int getInt32(const std::string &key, int fallback = 0) const
    {
        return int(getInt(key, fallback, INT_MIN, INT_MAX));
    }
    // An unparsable value gives the fallback; one that is not finite (nan, inf, beyond the range
    // of double) or outside [min, max] throws ConfigError.
    double getDouble(const std::string &key,
                     double fallback = 0.0,
                     double min = -std::numeric_limits<double>::max(),
                     double max = std::numeric_limits<double>::max()) const;
    // A time in milliseconds, within kMaxConfigMs either way.
    double getMs(const std::string &key, double fallback) const
    {
        return getDouble(key, fallback, -kMaxConfigMs, kMaxConfigMs);
    }
    // A frequency: 0, or from kMinConfigHz to kMaxConfigHz.
    double getHz(const std::string &key, double fallback) const;
    // A rate in counts per second, from 0 to kMaxConfigCps.
    double getCps(const std::string &key, double fallback) const
    {
        return getDouble(key, fallback, 0, kMaxConfigCps);
    }
    // Throws ConfigError for `key` with `reason` (a value that the reader of the key refuses).
    [[noreturn]] void refuse(const std::string &key, const std::string &reason) const;
    // "1", "true", "yes", "on" (any case) are true; "0", "false", "no", "off" are false.
    bool getBool(const std::string &key, bool fallback = false) const;
    // Comma-separated list, items trimmed, empty items dropped.
    std::vector<std::string> getList(const std::string &key) const;
    // Keys that begin with `prefix`, with the prefix removed.
    std::map<std::string, std::string> withPrefix(const std::string &prefix) const;

private:
    std::string name_;
    std::map<std::string, std::string> values_;
};

class Config
{
public:
    // Parses INI text. Returns an error text for a malformed line (line number and content).
    static std::optional<Config> parse(const std::string &text, std::string *error = nullptr);
    static std::optional<Config> load(const std::string &path, std::string *error = nullptr);

    // Section by name; an absent section reads as empty (every key takes its fallback).
    const ConfigSection &section(const std::string &name) const;
    ConfigSection &section(const std::string &name);
    bool hasSection(const std::string &name) const { return sections_.count(name) != 0; }

private:
    std::map<std::string, ConfigSection> sections_;
};

} // namespace ksim
