// A point quadtree over one list of projected points, for the square window queries of the
// congestion grouping. It refers to the points by their place in the list and lives only as long
// as one grouping does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick::congestion {

// One projected position: its place in the input list and metres on the local plane (x east,
// y north). A coordinate may be NaN when the position had none.
struct Point {
    std::size_t index = 0;
    double x = 0;
    double y = 0;
};

// Edges included in every test.
struct Rect {
    double x0 = 0;
    double y0 = 0;
    double x1 = 0;
    double y1 = 0;
};

// The test of both storage and query: a NaN coordinate is never inside.
inline bool inside(const Rect& r, const Point& p) { return r.x0 <= p.x && p.x <= r.x1 && r.y0 <= p.y && p.y <= r.y1; }

inline constexpr std::size_t LEAF_CAPACITY = 4;
// Below this depth a full leaf splits; at it, the leaf keeps every further point. Identical points
// (or cells that no longer halve) can then never recurse without end.
inline constexpr std::uint8_t MAX_DEPTH = 32;

struct QuadtreeNode {
    Rect bounds;
    std::vector<std::size_t> points;  // places in the point list; leaves only, in insertion order
    std::size_t first_child = 0;      // children are four consecutive nodes Q0..Q3; 0: a leaf
    double mid_x = 0;                 // the split lines, set when the node splits
    double mid_y = 0;
    std::uint8_t depth = 0;
};

struct Quadtree {
    Quadtree(std::span<const Point> points, Rect bounds);

    std::span<const Point> points;
    std::vector<QuadtreeNode> nodes;  // nodes[0] is the root
};

// Stores points[point] in the one leaf under `node` whose region holds it; a point outside the
// node's region (or with a NaN coordinate) is not stored. A full leaf splits at its middle: Q0
// takes x <= mid_x, y <= mid_y; Q1 x > mid_x, y <= mid_y; Q2 x <= mid_x, y > mid_y; Q3 the rest.
void quadtree_insert(Quadtree& tree, std::size_t node, std::size_t point);

// Appends the places of the stored points inside `window`: depth first, quadrants in the order
// Q0..Q3, points of a leaf in insertion order.
void quadtree_query(const Quadtree& tree, std::size_t node, const Rect& window, std::vector<std::size_t>& out);

}  // namespace tarnwick::congestion
