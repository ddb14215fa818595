/*
 * Computes distances and angles between points, moves coordinates to and from a file, and rounds
 * real positions to pixels. Reads fill local variables first and assign both members only once
 * both values have arrived.
 */
#include "numeric/Point2D.h"

#include "platform/File.h"

#include <cmath>

double Point2D::Distance(const PointBase& p) const
{
    const double dx = x - p.X();
    const double dy = y - p.Y();
    const double sum = dx * dx + dy * dy;
    // The comparison is false for a NaN sum, which is how such input ends up as 0.
    return sum >= 0 ? std::sqrt(sum) : 0.0;
}

double Point2D::Angle(const PointBase& p) const
{
    return std::atan2(p.Y() - y, p.X() - x);
}

bool Point2D::Write(tessel::File& f) const
{
    // A failed x stops the record before y is attempted.
    return f.WriteF64(x) && f.WriteF64(y);
}

bool Point2D::Read(tessel::File& f)
{
    double rx = 0;
    double ry = 0;
    if (!f.ReadF64(rx) || !f.ReadF64(ry)) {
        return false;
    }
    x = rx;
    y = ry;
    return true;
}

double Point3D::Distance(const PointBase& p) const
{
    const double dx = x - p.X();
    const double dy = y - p.Y();
    const double dz = z - p.Z();
    const double sum = dx * dx + dy * dy + dz * dz;
    return sum >= 0 ? std::sqrt(sum) : 0.0;
}

bool IntPoint2D::Write(tessel::File& f) const
{
    return f.WriteI32(x) && f.WriteI32(y);
}

bool IntPoint2D::Read(tessel::File& f)
{
    std::int32_t rx = 0;
    std::int32_t ry = 0;
    if (!f.ReadI32(rx) || !f.ReadI32(ry)) {
        return false;
    }
    x = rx;
    y = ry;
    return true;
}

namespace {

std::int32_t NearerInteger(double v)
{
    // v must fit in 32 bits, as the casts are undefined beyond that. A tie goes down: 2.5 gives 2
    // and -2.5 gives -3.
    const auto lower = static_cast<std::int32_t>(std::floor(v));
    const auto upper = static_cast<std::int32_t>(std::ceil(v));
    return (v - lower <= upper - v) ? lower : upper;
}

}  // namespace

void IntPoint2D::SetRounded(Point2D p)
{
    x = NearerInteger(p.X());
    y = NearerInteger(p.Y());
}
