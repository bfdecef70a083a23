// A latency histogram for the load generator: microsecond values, exact
// below 1024 us, then 512 steps per power of two (0.2 % resolution), so a
// few hundred thousand samples a second cost one increment each.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

class histogram {
public:
    histogram() : counts(1024 + 54 * 512, 0) {}

    // Records one value; negative values count as 0.
    void add(std::int64_t us)
    {
        ++counts[bucket(us < 0 ? 0 : static_cast<std::uint64_t>(us))];
        ++total;
    }

    std::uint64_t size() const { return total; }

    // The value (us) below which the fraction p (0..1) of the samples lie; 0 when empty.
    double percentile(double p) const
    {
        if (total == 0) return 0;
        const auto rank = static_cast<std::uint64_t>(p * static_cast<double>(total - 1)) + 1;
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < counts.size(); ++i) {
            seen += counts[i];
            if (seen >= rank) return static_cast<double>(lowest(i));
        }
        return static_cast<double>(lowest(counts.size() - 1));
    }

private:
    static std::size_t bucket(std::uint64_t v)
    {
        if (v < 1024) return v;
        const int shift = std::bit_width(v) - 10;  // v >> shift lies in 512..1023
        return 1024 + static_cast<std::size_t>(shift - 1) * 512 + ((v >> shift) - 512);
    }

    static std::uint64_t lowest(std::size_t i)
    {
        if (i < 1024) return i;
        const std::size_t shift = (i - 1024) / 512 + 1;
        return (512 + (i - 1024) % 512) << shift;
    }

    std::vector<std::uint64_t> counts;
    std::uint64_t total = 0;
};
