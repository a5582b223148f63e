// Figures of the asset table compiled into the shell: how much the compression saves and
// how long a request for the largest asset takes to decode. Prints figures only.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <vector>

#include "assets.hpp"

using brindle::assets::AssetTable;

int main() {
    const AssetTable& table = AssetTable::embedded();
    std::size_t compressed = 0;
    std::size_t decoded = 0;
    std::set<std::size_t> distinct;
    const brindle::assets::Entry* largest = nullptr;
    std::size_t largest_size = 0;
    for (const auto& entry : table.entries()) {
        auto bytes = table.get(entry.key);
        if (!bytes) {
            std::printf("asset %.*s does not decode\n", static_cast<int>(entry.key.size()),
                        entry.key.data());
            continue;
        }
        decoded += bytes->size();
        if (distinct.insert(entry.offset).second) {
            compressed += entry.size;
        }
        if (bytes->size() > largest_size) {
            largest_size = bytes->size();
            largest = &entry;
        }
    }
    std::printf("keys: %zu, distinct stored values: %zu, script hashes: %zu\n",
                table.entries().size(), distinct.size(), table.script_hashes().size());
    std::printf("stored (brotli): %zu bytes, decoded: %zu bytes, ratio: %.3f\n", compressed,
                decoded, decoded ? static_cast<double>(compressed) / decoded : 0.0);
    if (largest == nullptr) {
        return 0;
    }
    std::vector<double> times;
    for (int i = 0; i < 30; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto bytes = table.get(largest->key);
        auto end = std::chrono::steady_clock::now();
        if (!bytes) {
            return 0;
        }
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    double median = times[times.size() / 2];
    std::printf("largest asset: %.*s, %zu bytes stored, %zu decoded\n",
                static_cast<int>(largest->key.size()), largest->key.data(), largest->size,
                largest_size);
    std::printf("decode time of the largest asset: median %.2f ms, min %.2f ms (%.0f MB/s)\n",
                median, times.front(), largest_size / (median / 1000.0) / 1e6);
    return 0;
}
