// Congestion grouping: projection, bounding box, quadtree build and window grouping.
#include "congestion/congestion.hpp"

#include <algorithm>
#include <cmath>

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

}  // namespace

std::vector<Point> project_coordinates(std::span<const Coordinates> places) {
    std::vector<Point> points;
    if (places.empty()) return points;
    const double lat0 = places.front().latitude * DEGREES_TO_RADIANS;
    const double lon0 = places.front().longitude * DEGREES_TO_RADIANS;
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
    std::vector<NearbyGroup> groups;
    std::vector<bool> visited(points.size(), false);
    std::vector<std::size_t> found;
    for (const Point& seed : points) {
        if (seed.index < visited.size() && visited[seed.index]) continue;
        found.clear();
        const Rect window{seed.x - max_distance, seed.y - max_distance, seed.x + max_distance, seed.y + max_distance};
        // A window that holds nothing (NaN seed, negative or NaN distance) would still walk the tree.
        if (window.x0 <= window.x1 && window.y0 <= window.y1) quadtree_query(tree, 0, window, found);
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
    const std::vector<Point> points = project_coordinates(places);
    Quadtree tree(points, bounding_box(points));
    for (std::size_t i = 0; i < points.size(); ++i) quadtree_insert(tree, 0, i);
    return group_nearby_positions(tree, points, min_group_size, max_distance);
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
