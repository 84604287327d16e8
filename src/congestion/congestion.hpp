// Congestion grouping: which of a list of positions gather, that is lie within a square window of
// half-side `max_distance` metres around a seed position. The positions are projected onto a flat
// local plane around the first one with a position fix; no input or output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "congestion/quadtree.hpp"
#include "position_data/position.hpp"

namespace tarnwick::congestion {

// Where a position is, in degrees: all that the grouping reads of it.
struct Coordinates {
    double latitude = 0;
    double longitude = 0;
};

// Degrees to metres on the plane tangent at the first position whose coordinates are both
// finite: x east, y north, that position at (0, 0). A missing (NaN) coordinate stays NaN in its
// axis; without any such position every point is NaN.
std::vector<Point> project_coordinates(std::span<const Coordinates> places);
std::vector<Point> project_positions(std::span<const Position> positions);

// The smallest rectangle holding (0, 0) and every point; NaN coordinates are passed over.
Rect bounding_box(std::span<const Point> points);

// A seed and the places of the points found in its window, in query order.
struct NearbyGroup {
    std::size_t seed = 0;
    std::vector<std::size_t> members;
};

// Seeds in list order; a point already in a group is no seed again but may be found again by a
// later window. A window counts when it holds at least `min_group_size` points.
std::vector<NearbyGroup> group_nearby_positions(const Quadtree& tree, std::span<const Point> points,
                                                std::uint64_t min_group_size, double max_distance);

// The same groups as group_nearby_positions over a tree of every point with bounding_box(points)
// as its bounds, for less work when few windows can reach `min_group_size`: sums of per-cell counts
// over a grid of cells of half the distance (wider for a large spread) give each seed an upper
// bound of its window's count first, a seed whose bound is below the minimum is passed over without
// a query, and the tree is only built for the first seed that needs one.
std::vector<NearbyGroup> find_nearby_groups(std::span<const Point> points, std::uint64_t min_group_size,
                                            double max_distance);

// Copies of the positions at `indices`, in that order.
std::vector<Position> collect_positions_by_index(std::span<const std::size_t> indices,
                                                 std::span<const Position> positions);

// The groups of at least `min_group_size` gathered places, in seed order, as places in the list
// (find_nearby_groups of their projections); none when there are fewer places than that (also
// when there are none at all).
std::vector<NearbyGroup> find_congestion_groups(std::span<const Coordinates> places, std::uint64_t min_group_size,
                                                double max_distance);

// find_congestion_groups over the positions' coordinates, each group as copies of its positions.
std::vector<std::vector<Position>> find_congestion_clusters(std::span<const Position> positions,
                                                            std::uint64_t min_group_size, double max_distance);

}  // namespace tarnwick::congestion
