#pragma once

/// Complex number of the numeric layer and the tenth element type of Matrix<T>. A plain value:
/// complex values are ordered by magnitude only, and equal when both parts are equal.
class Complex {
public:
    double re;
    double im;

    Complex()
        : re(0.0)
        , im(0.0)
    {}
    /// Implicit on purpose: a real value x in mixed arithmetic acts as (x, 0), so the generic
    /// matrix code can write `T sum = 0` for every element type.
    Complex(double x)
        : re(x)
        , im(0.0)
    {}
    Complex(double real, double imaginary)
        : re(real)
        , im(imaginary)
    {}
    Complex(const Complex& other) = default;

    Complex& operator=(const Complex& other);

    double Magnitude() const;

    /// Strictly greater magnitude; equal magnitudes compare false both ways.
    bool operator>(Complex other) const;
    bool operator<(Complex other) const;
    bool operator==(const Complex& other) const { return re == other.re && im == other.im; }
    bool operator!=(const Complex& other) const { return !(*this == other); }

    Complex operator+(const Complex& other) const;
    Complex operator-(const Complex& other) const;
    Complex operator*(const Complex& other) const;
    Complex& operator+=(const Complex& other);
    Complex& operator-=(const Complex& other);

    /// A real factor scales both parts; kept apart from the complex product so that an
    /// infinite part times 0 does not turn the other part into NaN.
    Complex operator*(double s) const;
    /// Division by a real number divides both parts; there is no quotient of two Complex.
    Complex operator/(double s) const;
};

Complex operator*(double s, const Complex& z);
