#pragma once

#include <cstdint>

namespace tessel {
class File;
}  // namespace tessel

/// Read-only view of a point through virtual accessors, so the plane geometry can take a 2-D or
/// a 3-D point alike. Points are destroyed as their static type: there is no virtual destructor.
class PointBase {
public:
    virtual double Distance(const PointBase& p) const = 0;
    virtual double Angle(const PointBase& p) const = 0;
    virtual double X() const = 0;
    virtual double Y() const = 0;
    virtual double Z() const = 0;
    virtual double GetX() const = 0;
    virtual double GetY() const = 0;
    virtual double GetZ() const = 0;
    virtual double& XRef() = 0;
    virtual double& YRef() = 0;
    virtual double& ZRef() = 0;
    virtual void SetX(double x) = 0;
    virtual void SetY(double y) = 0;
    virtual void SetZ(double z) = 0;
    virtual void SetXYZ(double x, double y, double z) = 0;

protected:
    PointBase() = default;
    PointBase(const PointBase&) = default;
    PointBase& operator=(const PointBase&) = default;
    ~PointBase() = default;
};

/// Point with double coordinates: x is the column, y the row where it is a pixel position.
/// The currency of contours, nodes and polygons; a plain value.
class Point2D : public PointBase {
public:
    Point2D() = default;
    Point2D(double x_, double y_)
        : x(x_)
        , y(y_)
    {}
    Point2D(const Point2D&) = default;
    Point2D& operator=(const Point2D&) = default;
    ~Point2D() = default;

    /// Euclidean distance in the plane; a Point3D argument's z is ignored. 0 for a NaN input.
    double Distance(const PointBase& p) const override;
    /// atan2(p.Y() - y, p.X() - x), in (-pi, pi].
    double Angle(const PointBase& p) const override;
    double X() const override { return x; }
    double Y() const override { return y; }
    double Z() const override { return 0; }
    double GetX() const override { return x; }
    double GetY() const override { return y; }
    double GetZ() const override { return 0; }
    double& XRef() override { return x; }
    double& YRef() override { return y; }
    /// A 2-D point has no z: the reference is to x.
    double& ZRef() override { return x; }
    void SetX(double x_) override { x = x_; }
    void SetY(double y_) override { y = y_; }
    void SetZ(double) override {}
    void SetXYZ(double x_, double y_, double) override
    {
        x = x_;
        y = y_;
    }

    /// Record of 16 bytes: offset 0 x (f64), offset 8 y (f64), little-endian. Point3D keeps these
    /// two, so its z is neither stored nor read. False on a failed transfer; a failed read
    /// leaves the point unchanged.
    virtual bool Write(tessel::File& f) const;
    virtual bool Read(tessel::File& f);

    void SetXY(double x_, double y_)
    {
        x = x_;
        y = y_;
    }
    Point2D operator+(const Point2D& p) const { return Point2D(x + p.x, y + p.y); }
    /// Exact comparison of both coordinates.
    bool operator==(const Point2D& p) const { return x == p.x && y == p.y; }

    // Coordinates start at 0 rather than undefined; owners set them before use anyway.
    double x = 0;
    double y = 0;
};

/// Point2D with a third coordinate; base of the workspace's 3-D points.
class Point3D : public Point2D {
public:
    Point3D() = default;
    Point3D(double x_, double y_, double z_)
        : Point2D(x_, y_)
        , z(z_)
    {}
    Point3D(const Point3D&) = default;
    Point3D& operator=(const Point3D&) = default;
    ~Point3D() = default;

    /// Euclidean distance in space; a Point2D argument counts as z = 0.
    double Distance(const PointBase& p) const override;
    double Z() const override { return z; }
    double GetZ() const override { return z; }
    double& ZRef() override { return z; }
    void SetZ(double z_) override { z = z_; }
    void SetXYZ(double x_, double y_, double z_) override
    {
        x = x_;
        y = y_;
        z = z_;
    }

    double z = 0;
};

/// Integer pixel position (x the column, y the row), as kept in pixel lists.
class IntPoint2D {
public:
    IntPoint2D() = default;
    IntPoint2D(std::int32_t x_, std::int32_t y_)
        : x(x_)
        , y(y_)
    {}
    IntPoint2D(const IntPoint2D&) = default;
    IntPoint2D& operator=(const IntPoint2D&) = default;
    ~IntPoint2D() = default;

    /// Record of 8 bytes: offset 0 x (i32), offset 4 y (i32), little-endian. False on a failed
    /// transfer; a failed read leaves the point unchanged.
    virtual bool Write(tessel::File& f) const;
    virtual bool Read(tessel::File& f);
    /// Each coordinate becomes the nearer of its floor and ceiling, the floor on a tie.
    virtual void SetRounded(Point2D p);

    std::int32_t X() const { return x; }
    std::int32_t Y() const { return y; }

    std::int32_t x = 0;
    std::int32_t y = 0;
};
