// Simulator configuration: an INI file of sections and key = value pairs (KESTRIX_SIM_CONFIG),
// read into plain sections with typed look-ups. Every key is described in docs/simulator.md.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ksim {

class ConfigSection
{
public:
    ConfigSection() = default;
    explicit ConfigSection(std::string name) : name_(std::move(name)) {}

    const std::string &name() const { return name_; }
    bool has(const std::string &key) const { return values_.count(key) != 0; }
    void set(const std::string &key, const std::string &value) { values_[key] = value; }
    const std::map<std::string, std::string> &values() const { return values_; }

    std::string getString(const std::string &key, const std::string &fallback = {}) const;
    // Integers accept decimal and 0x-prefixed hexadecimal; an unparsable value gives the fallback.
    int64_t getInt(const std::string &key, int64_t fallback = 0) const;
    double getDouble(const std::string &key, double fallback = 0.0) const;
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
