// Gathering points out of strided views: every layout a view allows (odd and negative strides,
// axes of extent 1 with any stride, leading axes that do not step uniformly, the other byte order),
// against a plain reading of each point by its multi-index.
#include <cstring>
#include <vector>

#include "harness.hpp"
#include "polynomial/point_gather.hpp"

using namespace korvex;
using namespace korvex::testing;

namespace {

// Element i of the layout: a value that tells every point and parameter apart.
template <Scalar T>
T value_of(std::uint64_t point, std::uint64_t parameter) {
    const double v = static_cast<double>(point) * 10.0 + static_cast<double>(parameter) + 0.25;
    if constexpr (std::is_same_v<T, Complex>) {
        return Complex{v, -v};
    } else if constexpr (std::is_same_v<T, double>) {
        return v;
    } else {
        return static_cast<std::int64_t>(point * 10 + parameter);
    }
}

template <Scalar T>
void store(std::byte* at, T v, bool swapped) {
    std::memcpy(at, &v, sizeof(T));
    if (!swapped) return;
    for (std::size_t word = 0; word < sizeof(T); word += 8)
        for (std::size_t i = 0; i < 4; ++i) std::swap(at[word + i], at[word + 7 - i]);
}

// A view with these extents and byte strides over memory laid out to match, its data pointer at
// `origin` bytes into the storage (so that negative strides stay inside), filled with value_of.
template <Scalar T>
struct Layout {
    std::vector<std::byte> storage;
    StridedView<T> view;

    Layout(std::vector<std::uint64_t> extents, std::vector<std::int64_t> strides, std::size_t bytes,
           std::ptrdiff_t origin, bool swapped) : storage(bytes) {
        view.data = storage.data() + origin;
        view.extents = extents;
        view.strides = strides;
        view.byteswapped = swapped;
        const std::size_t lead = extents.size() - 1;
        std::vector<std::uint64_t> lead_extents(extents.begin(), extents.end() - 1);
        for_each_index(lead_extents, [&](std::span<const std::uint64_t> index, std::uint64_t point) {
            std::ptrdiff_t offset = origin;
            for (std::size_t i = 0; i < lead; ++i) offset += static_cast<std::ptrdiff_t>(index[i]) * strides[i];
            for (std::uint64_t k = 0; k < extents[lead]; ++k)
                store(storage.data() + offset + static_cast<std::ptrdiff_t>(k) * strides[lead], value_of<T>(point, k),
                      swapped);
        });
    }
};

template <class T>
bool same(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Gathers every run [first, first + n) for a few run lengths and compares with value_of.
template <Scalar T>
bool gathers_right(const StridedView<T>& view) {
    const PointGather<T> gather(view);
    const std::uint64_t count = gather.count();
    const std::size_t d = gather.dimension();
    for (const std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
        const std::size_t stride = n + 2;  // room to spare: nothing is written past n
        for (std::uint64_t first = 0; first < count; first += n) {
            const std::size_t run = static_cast<std::size_t>(std::min<std::uint64_t>(n, count - first));
            std::vector<T> columns(d * stride, value_of<T>(99999, 0));
            gather.gather(first, run, columns.data(), stride);
            for (std::size_t k = 0; k < d; ++k) {
                for (std::size_t j = 0; j < stride; ++j) {
                    const T want = j < run ? value_of<T>(first + j, k) : value_of<T>(99999, 0);
                    if (!same(columns[k * stride + j], want)) return false;
                }
            }
        }
    }
    return true;
}

template <Scalar T>
void test_layouts_of_kind() {
    constexpr std::int64_t s = sizeof(T);
    struct Case {
        std::vector<std::uint64_t> extents;
        std::vector<std::int64_t> strides;
        std::size_t bytes;
        std::ptrdiff_t origin;
        bool uniform;
    };
    const std::vector<Case> cases = {
        // Row-major (5, 3) points of 2 parameters.
        {{5, 3, 2}, {6 * s, 2 * s, s}, 30 * static_cast<std::size_t>(s), 0, true},
        // Column-major: parameters far apart, points adjacent.
        {{15, 2}, {s, 15 * s}, 30 * static_cast<std::size_t>(s), 0, true},
        // Odd byte strides: unaligned elements, 3 spare bytes between points.
        {{6, 2}, {2 * s + 3, s}, 6 * (2 * static_cast<std::size_t>(s) + 3) + 1, 1, true},
        // Points in reverse order, parameters reversed too.
        {{4, 3}, {-3 * s, -s}, 12 * static_cast<std::size_t>(s), 11 * s, true},
        // Axes of extent 1 with strides that mean nothing, among moving axes.
        {{1, 4, 1, 3, 2}, {12345, 6 * s, -777, 2 * s, s}, 24 * static_cast<std::size_t>(s), 0, true},
        // A transposed grid: leading axes that do not step uniformly.
        {{3, 4, 2}, {2 * s, 6 * s, s}, 24 * static_cast<std::size_t>(s), 0, false},
        // A single point, and points without parameters.
        {{3}, {s}, 3 * static_cast<std::size_t>(s), 0, true},
        {{4, 0}, {s, s}, 8, 0, true},
    };
    for (const bool swapped : {false, true}) {
        for (const Case& c : cases) {
            const Layout<T> layout(c.extents, c.strides, c.bytes, c.origin, swapped);
            const PointGather<T> gather(layout.view);
            CHECK(gather.uniform() == c.uniform);
            CHECK(gather.dimension() == c.extents.back());
            CHECK(gathers_right(layout.view));
        }
    }
    // No points at all.
    const Layout<T> empty({0, 3, 2}, {6 * s, 2 * s, s}, 8, 0, false);
    CHECK(PointGather<T>(empty.view).count() == 0);
}

void test_point_layouts() {
    test_layouts_of_kind<double>();
    test_layouts_of_kind<Complex>();
    test_layouts_of_kind<std::int64_t>();
}

const Register r0("point gathering in every layout", test_point_layouts);

}  // namespace
