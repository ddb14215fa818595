/*
 * Holds the out-of-line arithmetic of Complex. The two orderings both go through Magnitude, so
 * they rank values by distance from zero and ignore the angle, while the arithmetic works directly
 * on re and im.
 */
#include "numeric/Complex.h"

#include <cmath>

Complex& Complex::operator=(const Complex& other)
{
    if (this != &other) {
        re = other.re;
        im = other.im;
    }
    return *this;
}

double Complex::Magnitude() const
{
    return std::sqrt(re * re + im * im);
}

// (3, 4) and (5, 0) both have magnitude 5, so neither is greater although they differ.
bool Complex::operator>(Complex other) const
{
    return Magnitude() > other.Magnitude();
}

bool Complex::operator<(Complex other) const
{
    return Magnitude() < other.Magnitude();
}

Complex Complex::operator+(const Complex& other) const
{
    return Complex(re + other.re, im + other.im);
}

Complex Complex::operator-(const Complex& other) const
{
    return Complex(re - other.re, im - other.im);
}

Complex Complex::operator*(const Complex& other) const
{
    // For example (1, 2) * (3, 4) gives (3 - 8, 4 + 6) = (-5, 10).
    return Complex(re * other.re - im * other.im, re * other.im + im * other.re);
}

Complex& Complex::operator+=(const Complex& other)
{
    re += other.re;
    im += other.im;
    return *this;
}

Complex& Complex::operator-=(const Complex& other)
{
    re -= other.re;
    im -= other.im;
    return *this;
}

Complex Complex::operator*(double s) const
{
    return Complex(re * s, im * s);
}

Complex Complex::operator/(double s) const
{
    return Complex(re / s, im / s);
}

Complex operator*(double s, const Complex& z)
{
    return Complex(s * z.re, s * z.im);
}
