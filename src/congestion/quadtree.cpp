// Point quadtree of the congestion grouping.
#include "congestion/quadtree.hpp"

#include <array>
#include <cmath>

namespace tarnwick::congestion {

namespace {

bool overlaps(const Rect& a, const Rect& b) { return !(a.x0 > b.x1 || b.x0 > a.x1 || a.y0 > b.y1 || b.y0 > a.y1); }

std::size_t quadrant(const QuadtreeNode& node, const Point& p) {
    return (p.x > node.mid_x ? 1u : 0u) + (p.y > node.mid_y ? 2u : 0u);
}

// Infinite bounds on both sides give a NaN middle, which no point could be sorted by.
bool can_split(const QuadtreeNode& node) {
    const double mid_x = (node.bounds.x0 + node.bounds.x1) * 0.5;
    const double mid_y = (node.bounds.y0 + node.bounds.y1) * 0.5;
    return node.depth < MAX_DEPTH && !std::isnan(mid_x) && !std::isnan(mid_y);
}

void split(Quadtree& tree, std::size_t at) {
    const std::size_t first = tree.nodes.size();
    {
        QuadtreeNode& node = tree.nodes[at];
        node.mid_x = (node.bounds.x0 + node.bounds.x1) * 0.5;
        node.mid_y = (node.bounds.y0 + node.bounds.y1) * 0.5;
    }
    const QuadtreeNode parent = tree.nodes[at];  // copied: the node list grows below
    const Rect& b = parent.bounds;
    const std::uint8_t depth = static_cast<std::uint8_t>(parent.depth + 1);
    const Rect quadrants[4] = {
        {b.x0, b.y0, parent.mid_x, parent.mid_y},
        {parent.mid_x, b.y0, b.x1, parent.mid_y},
        {b.x0, parent.mid_y, parent.mid_x, b.y1},
        {parent.mid_x, parent.mid_y, b.x1, b.y1},
    };
    for (const Rect& r : quadrants) {
        QuadtreeNode child;
        child.bounds = r;
        child.depth = depth;
        tree.nodes.push_back(std::move(child));
    }
    QuadtreeNode& node = tree.nodes[at];
    node.first_child = first;
    // At most four points into four empty leaves: none of them splits again here.
    for (std::size_t p : node.points) tree.nodes[first + quadrant(node, tree.points[p])].points.push_back(p);
    node.points.clear();
    node.points.shrink_to_fit();
}

}  // namespace

Quadtree::Quadtree(std::span<const Point> list, Rect bounds) : points(list) {
    QuadtreeNode root;
    root.bounds = bounds;
    nodes.push_back(std::move(root));
}

void quadtree_insert(Quadtree& tree, std::size_t node, std::size_t point) {
    const Point& p = tree.points[point];
    if (!inside(tree.nodes.at(node).bounds, p)) return;
    for (;;) {
        if (tree.nodes[node].first_child == 0) {
            QuadtreeNode& leaf = tree.nodes[node];
            if (leaf.points.size() < LEAF_CAPACITY || !can_split(leaf)) {
                leaf.points.push_back(point);
                return;
            }
            split(tree, node);
        }
        const QuadtreeNode& inner = tree.nodes[node];
        node = inner.first_child + quadrant(inner, p);
    }
}

void quadtree_query(const Quadtree& tree, std::size_t node, const Rect& window, std::vector<std::size_t>& out) {
    if (node >= tree.nodes.size() || !overlaps(tree.nodes[node].bounds, window)) return;
    // Depth first without recursion. A child's region is its parent's cut at the split lines, so
    // whether it overlaps the window (given that the parent does) is read off the parent's middle,
    // without touching the child. Children go on the stack last quadrant first, so they come off
    // it in the order Q0..Q3; each level leaves at most three siblings behind.
    std::array<std::size_t, 3 * MAX_DEPTH + 4> stack;
    std::size_t top = 0;
    stack[top++] = node;
    while (top > 0) {
        const QuadtreeNode& n = tree.nodes[stack[--top]];
        if (n.first_child == 0) {
            for (std::size_t p : n.points)
                if (inside(window, tree.points[p])) out.push_back(p);
            continue;
        }
        const bool left = window.x0 <= n.mid_x;
        const bool right = n.mid_x <= window.x1;
        const bool low = window.y0 <= n.mid_y;
        const bool high = n.mid_y <= window.y1;
        if (high && right) stack[top++] = n.first_child + 3;
        if (high && left) stack[top++] = n.first_child + 2;
        if (low && right) stack[top++] = n.first_child + 1;
        if (low && left) stack[top++] = n.first_child;
    }
}

}  // namespace tarnwick::congestion
