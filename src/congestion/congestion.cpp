// Congestion grouping: projection, bounding box, quadtree build and window grouping.
#include "congestion/congestion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace tarnwick::congestion {

namespace {

constexpr double DEGREES_TO_RADIANS = 0.017453292519943295;
constexpr double EARTH_RADIUS_M = 6378137;

// min/max that pass over NaN (std::min would keep or drop it depending on the argument order).
void widen(double& low, double& high, double v) {
    if (std::isnan(v)) return;
    if (v < low) low = v;
    if (v > high) high = v;
}

std::vector<Coordinates> coordinates_of(std::span<const Position> positions) {
    std::vector<Coordinates> places;
    places.reserve(positions.size());
    for (const Position& p : positions) places.push_back(Coordinates{p.latitude, p.longitude});
    return places;
}

// Seeds in list order; `search` appends the places of the stored points in a window (or nothing,
// when it knows that too few are there to make a group).
template <class Search>
std::vector<NearbyGroup> group_windows(std::span<const Point> points, std::uint64_t min_group_size, double max_distance,
                                       Search&& search) {
    std::vector<NearbyGroup> groups;
    std::vector<bool> visited(points.size(), false);
    std::vector<std::size_t> found;
    for (const Point& seed : points) {
        if (seed.index < visited.size() && visited[seed.index]) continue;
        found.clear();
        const Rect window{seed.x - max_distance, seed.y - max_distance, seed.x + max_distance, seed.y + max_distance};
        // A window that holds nothing (NaN seed, negative or NaN distance) would still walk the tree.
        if (window.x0 <= window.x1 && window.y0 <= window.y1) search(window, found);
        if (found.size() < min_group_size) continue;
        NearbyGroup group{seed.index, {}};
        group.members.reserve(found.size());
        for (std::size_t at : found) {
            const std::size_t index = points[at].index;
            if (index < visited.size()) visited[index] = true;
            group.members.push_back(index);
        }
        groups.push_back(std::move(group));
    }
    return groups;
}

// How many of the points the tree would store lie in each square cell of the bounding box, kept
// as sums over the cells from the grid's corner: an upper bound of a window's count that costs
// four lookups whatever the number of cells the window spans, so that most windows far from a
// group of `min_group_size` never reach the tree.
struct CountGrid {
    double x0 = 0;
    double y0 = 0;
    double side = 0;
    std::size_t columns = 0;
    std::size_t rows = 0;
    // (rows + 1) x (columns + 1), row after row: at [row][column], the points in the cells of the
    // rows before `row` and the columns before `column`. Sums stay within 32 bits: none exceeds
    // the number of points.
    std::vector<std::uint32_t> sums;
};

// cell(v) = floor((v - origin) / side), clamped to the grid. Subtracting a constant and dividing
// by a positive one are monotone in IEEE arithmetic whatever the rounding, and so are floor and
// the clamp: a point with wx0 <= x <= wx1 lies in a cell between cell(wx0) and cell(wx1). The sum
// over the cells a window spans is therefore never below the window's exact count, for any
// positive finite side. The clamp comes before the conversion (huge or infinite quotients; NaN
// gives 0 but only the edges of valid windows and stored points, never NaN, get here).
std::size_t cell_of(double v, double origin, double side, std::size_t cells) {
    const double c = std::floor((v - origin) / side);
    if (!(c > 0)) return 0;
    if (c >= static_cast<double>(cells - 1)) return cells - 1;
    return static_cast<std::size_t>(c);
}

// None when the bound could pass over nothing (a minimum of 0 or 1, which the window of any seed
// with coordinates reaches by holding that seed), when no finite cells fit (a distance that is NaN,
// not positive or infinite, a box of infinite extent) or when a sum could outgrow 32 bits.
std::optional<CountGrid> count_grid(std::span<const Point> points, const Rect& box, std::uint64_t min_group_size,
                                    double max_distance) {
    if (min_group_size <= 1 || !(max_distance > 0) || !std::isfinite(max_distance)) return std::nullopt;
    if (points.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    const double width = box.x1 - box.x0;
    const double height = box.y1 - box.y0;
    if (!std::isfinite(width) || !std::isfinite(height)) return std::nullopt;
    // A side of half the distance makes a window (twice the distance wide) span about 5 cells a
    // side: the bound covers about 1.5 times the window's area (2.25 times with cells of the
    // distance, 4 times with cells of the window's width, where a spread of a few points per
    // window rarely bounds below a minimum of 5). Far-apart points or a huge distance widen the
    // side until the grid has at most `limit` cells, whatever the spread (1 km by 1.2 km: cells of
    // 3 m for 50,000 points, 6 m for 10,000). The side starts at most at the box's larger extent
    // (or 1), and once it reaches half of that the grid has at most 3 x 3 cells and the doubling
    // stops: it stays finite. It starts above 0 even when half the distance underflows.
    const double limit = 4.0 * static_cast<double>(points.size()) + 64;
    const double extent = std::max({width, height, 1.0});
    double side = std::max(std::min(max_distance / 2, extent), extent / limit);
    const auto cells = [&](double s) { return (std::floor(width / s) + 1) * (std::floor(height / s) + 1); };
    while (cells(side) > limit) side *= 2;
    CountGrid grid;
    grid.x0 = box.x0;
    grid.y0 = box.y0;
    grid.side = side;
    grid.columns = static_cast<std::size_t>(std::floor(width / side)) + 1;
    grid.rows = static_cast<std::size_t>(std::floor(height / side)) + 1;
    const std::size_t stride = grid.columns + 1;
    if (static_cast<double>(stride) * static_cast<double>(grid.rows + 1) > static_cast<double>(grid.sums.max_size()))
        return std::nullopt;
    grid.sums.assign(stride * (grid.rows + 1), 0);
    // Each cell's own count first, at [row + 1][column + 1], then the sums row after row.
    for (const Point& p : points) {
        if (!inside(box, p)) continue;  // not stored by the tree either
        const std::size_t column = cell_of(p.x, grid.x0, side, grid.columns);
        const std::size_t row = cell_of(p.y, grid.y0, side, grid.rows);
        ++grid.sums[(row + 1) * stride + column + 1];
    }
    for (std::size_t row = 1; row <= grid.rows; ++row) {
        std::uint32_t in_row = 0;
        for (std::size_t column = 1; column <= grid.columns; ++column) {
            std::uint32_t& at = grid.sums[row * stride + column];
            in_row += at;
            at = grid.sums[(row - 1) * stride + column] + in_row;
        }
    }
    return grid;
}

// At least the number of stored points in `window` (whose edges are no NaN): the points in the
// cells it spans, the rows row0 to row1 - 1 and the columns column0 to column1 - 1. Both
// differences are counts of those rows, never negative, and so is the result: nothing wraps around.
std::uint64_t count_bound(const CountGrid& grid, const Rect& window) {
    const std::size_t column0 = cell_of(window.x0, grid.x0, grid.side, grid.columns);
    const std::size_t column1 = cell_of(window.x1, grid.x0, grid.side, grid.columns) + 1;
    const std::size_t row0 = cell_of(window.y0, grid.y0, grid.side, grid.rows);
    const std::size_t row1 = cell_of(window.y1, grid.y0, grid.side, grid.rows) + 1;
    const std::size_t stride = grid.columns + 1;
    const std::uint32_t* sums = grid.sums.data();
    const std::uint32_t up_to_column1 = sums[row1 * stride + column1] - sums[row0 * stride + column1];
    const std::uint32_t before_column0 = sums[row1 * stride + column0] - sums[row0 * stride + column0];
    return up_to_column1 - before_column0;
}

}  // namespace

std::vector<Point> project_coordinates(std::span<const Coordinates> places) {
    std::vector<Point> points;
    if (places.empty()) return points;
    // The plane is laid out around the first place with a position fix: around one without (null
    // coordinates in its report) every point would be not a number, and a single tag without a fix
    // would hide every crowd of the check. The places without a fix are still never found.
    const auto fixed = std::find_if(places.begin(), places.end(), [](const Coordinates& p) {
        return std::isfinite(p.latitude) && std::isfinite(p.longitude);
    });
    const Coordinates& reference = fixed != places.end() ? *fixed : places.front();
    const double lat0 = reference.latitude * DEGREES_TO_RADIANS;
    const double lon0 = reference.longitude * DEGREES_TO_RADIANS;
    const double c = std::cos(lat0);
    points.reserve(places.size());
    for (std::size_t i = 0; i < places.size(); ++i) {
        const Coordinates& p = places[i];
        const double x = ((p.longitude * DEGREES_TO_RADIANS - lon0) * EARTH_RADIUS_M) * c;
        const double y = (p.latitude * DEGREES_TO_RADIANS - lat0) * EARTH_RADIUS_M;
        points.push_back(Point{i, x, y});
    }
    return points;
}

std::vector<Point> project_positions(std::span<const Position> positions) {
    return project_coordinates(coordinates_of(positions));
}

Rect bounding_box(std::span<const Point> points) {
    Rect box{0, 0, 0, 0};
    for (const Point& p : points) {
        widen(box.x0, box.x1, p.x);
        widen(box.y0, box.y1, p.y);
    }
    return box;
}

std::vector<NearbyGroup> group_nearby_positions(const Quadtree& tree, std::span<const Point> points,
                                                std::uint64_t min_group_size, double max_distance) {
    return group_windows(
        points, min_group_size, max_distance,
        [&](const Rect& window, std::vector<std::size_t>& found) { quadtree_query(tree, 0, window, found); });
}

std::vector<NearbyGroup> find_nearby_groups(std::span<const Point> points, std::uint64_t min_group_size,
                                            double max_distance) {
    const Rect box = bounding_box(points);
    const std::optional<CountGrid> grid = count_grid(points, box, min_group_size, max_distance);
    std::optional<Quadtree> tree;
    return group_windows(points, min_group_size, max_distance,
                         [&](const Rect& window, std::vector<std::size_t>& found) {
                             if (grid && count_bound(*grid, window) < min_group_size) return;
                             if (!tree) {
                                 tree.emplace(points, box);
                                 for (std::size_t i = 0; i < points.size(); ++i) quadtree_insert(*tree, 0, i);
                             }
                             quadtree_query(*tree, 0, window, found);
                         });
}

std::vector<Position> collect_positions_by_index(std::span<const std::size_t> indices,
                                                 std::span<const Position> positions) {
    std::vector<Position> out;
    out.reserve(indices.size());
    for (std::size_t i : indices)
        if (i < positions.size()) out.push_back(positions[i]);
    return out;
}

std::vector<NearbyGroup> find_congestion_groups(std::span<const Coordinates> places, std::uint64_t min_group_size,
                                                double max_distance) {
    if (places.empty() || places.size() < min_group_size) return {};
    return find_nearby_groups(project_coordinates(places), min_group_size, max_distance);
}

std::vector<std::vector<Position>> find_congestion_clusters(std::span<const Position> positions,
                                                            std::uint64_t min_group_size, double max_distance) {
    std::vector<std::vector<Position>> clusters;
    if (positions.empty() || positions.size() < min_group_size) return clusters;
    for (const NearbyGroup& group : find_congestion_groups(coordinates_of(positions), min_group_size, max_distance))
        clusters.push_back(collect_positions_by_index(group.members, positions));
    return clusters;
}

}  // namespace tarnwick::congestion
