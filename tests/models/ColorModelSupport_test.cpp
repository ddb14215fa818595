#include "models/ColorModelSupport.h"
#include "models/mcmcModelColorGaussian.h"
#include "numeric/zelt_Rand.h"
#include "tests/models/ModelFixtures.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

/// A symmetric 3 x 3 covariance from a seeded generator of its own: diagonal spreads from
/// `scale`^2 down, off-diagonal terms a fraction of them.
Matrix<double> SeededCovariance(std::uint32_t seed, double scale)
{
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / 16777216.0;
    };
    Matrix<double> c(3, 3);
    double d[3];
    for (double& v : d) {
        v = scale * scale * (0.05 + next());
    }
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j <= i; ++j) {
            const double v = i == j ? d[i] : (next() - 0.5) * std::sqrt(d[i] * d[j]);
            c.Data(i, j) = c.Data(j, i) = v;
        }
    }
    return c;
}

void PrepareAxisSamplersFor(double scale, std::uint32_t seed, DiscretePdfGaussian samplers[3],
                            Matrix<double>& eigenvectors)
{
    tessel::PrepareAxisSamplers(SeededCovariance(seed, scale), eigenvectors, samplers);
}

struct Drawn {
    std::vector<double> offsets;
    int next = 0;
    double last[3] = {};
};

template <class Draw>
Drawn DrawFrom(unsigned seed, int count, DiscretePdfGaussian samplers[3], Draw draw)
{
    Drawn d;
    d.offsets.assign(3 * static_cast<std::size_t>(count) + 3, -7.0);
    for (int k = 0; k < 3; ++k) {
        samplers[k].rng.last = -5.0;  // so a draw that does not leave its value shows
    }
    SeedRandom(seed);
    draw(d.offsets.data());
    d.next = RandomInt();
    for (int k = 0; k < 3; ++k) {
        d.last[k] = samplers[k].rng.last;
    }
    return d;
}

void ExpectSameBits(const Drawn& a, const Drawn& b)
{
    ASSERT_EQ(a.offsets.size(), b.offsets.size());
    EXPECT_EQ(std::memcmp(a.offsets.data(), b.offsets.data(), a.offsets.size() * sizeof(double)),
              0);
    EXPECT_EQ(a.next, b.next);
    EXPECT_EQ(std::memcmp(a.last, b.last, sizeof a.last), 0);
}

}  // namespace

TEST(ColorModelSupport, AxisTablesDrawWhatTheSamplersDraw)
{
    // Seeded covariances from axes without spread to ones whose samplers outgrow the tables
    // (then the samplers draw), over counts around the draws' chunk of 64.
    const double scales[] = {0.0, 0.3, 1.5, 6.0, 20.0, 42.0, 60.0};
    const int counts[] = {0, 1, 2, 63, 64, 65, 129, 300};
    int usable = 0;
    int unusable = 0;
    for (const double scale : scales) {
        for (std::uint32_t seed = 1; seed <= 12; ++seed) {
            SCOPED_TRACE(testing::Message() << "scale " << scale << ", seed " << seed);
            DiscretePdfGaussian samplers[3];
            Matrix<double> eigenvectors;
            PrepareAxisSamplersFor(scale, seed, samplers, eigenvectors);
            tessel::AxisTables tables;
            tessel::PrepareAxisTables(samplers, tables);
            (tables.usable ? usable : unusable) += 1;
            for (const int count : counts) {
                SCOPED_TRACE(count);
                const unsigned draw_seed = 2000 + seed * 31 + static_cast<unsigned>(count);
                const Drawn plain = DrawFrom(draw_seed, count, samplers, [&](double* out) {
                    tessel::DrawAxisOffsets(samplers, eigenvectors, count, out);
                });
                const Drawn fast = DrawFrom(draw_seed, count, samplers, [&](double* out) {
                    tessel::DrawAxisOffsets(tables, samplers, eigenvectors, count, out);
                });
                ExpectSameBits(fast, plain);
            }
        }
    }
    EXPECT_GT(usable, 0);
    EXPECT_GT(unusable, 0);
}

TEST(ColorModelSupport, AxisTablesRefuseSamplersOfAnotherShape)
{
    // A coarse table, a table cut short and a sampler never set: the samplers draw instead.
    DiscretePdfGaussian good[3];
    Matrix<double> eigenvectors;
    PrepareAxisSamplersFor(3.0, 5, good, eigenvectors);
    tessel::AxisTables tables;
    tessel::PrepareAxisTables(good, tables);
    ASSERT_TRUE(tables.usable);
    const struct {
        const char* what;
        void (*spoil)(DiscretePdfGaussian&);
    } cases[] = {
        {"coarse", [](DiscretePdfGaussian& s) { s.BuildSamplingTable(false); }},
        {"short", [](DiscretePdfGaussian& s) { s.table.SetDimension(500, 1); }},
        {"never set", [](DiscretePdfGaussian& s) { s = DiscretePdfGaussian(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DiscretePdfGaussian samplers[3] = {good[0], good[1], good[2]};
        c.spoil(samplers[1]);
        tessel::PrepareAxisTables(samplers, tables);
        EXPECT_FALSE(tables.usable);
        const Drawn plain = DrawFrom(77, 90, samplers, [&](double* out) {
            tessel::DrawAxisOffsets(samplers, eigenvectors, 90, out);
        });
        const Drawn fast = DrawFrom(77, 90, samplers, [&](double* out) {
            tessel::DrawAxisOffsets(tables, samplers, eigenvectors, 90, out);
        });
        ExpectSameBits(fast, plain);
    }
}

TEST(ColorModelSupport, GaussianSamplersFollowTheCovarianceTheyArePreparedFrom)
{
    // Prepared once, again from the same covariance, after it changed in place, after a
    // read-back-like replacement and in a copy: each run draws what a model prepared afresh
    // from that covariance draws.
    mcmcModelColorGaussian m;
    m.mean = tessel::ZeroColor();
    m.mean.data[0] = 50;
    m.mean.data[1] = -10;
    m.mean.data[2] = 20;
    m.covariance = SeededCovariance(3, 4.0);
    const auto run = [](mcmcModelColorGaussian& g, unsigned seed) {
        std::vector<double> values(3 * 70);
        bool final_values[70];
        Matrix<double> work;
        SeedRandom(seed);
        g.SynthesizeRun(0, 0, 70, work, values.data(), final_values);
        values.push_back(RandomInt());
        return values;
    };
    const auto fresh = [&](const mcmcModelColorGaussian& from, unsigned seed) {
        mcmcModelColorGaussian g;
        g = from;
        g.PrepareSampler();
        return run(g, seed);
    };
    m.PrepareSampler();
    EXPECT_EQ(run(m, 1), fresh(m, 1));
    m.PrepareSampler();
    EXPECT_EQ(run(m, 2), fresh(m, 2));
    m.covariance.Data(1, 1) *= 9;
    m.PrepareSampler();
    EXPECT_EQ(run(m, 3), fresh(m, 3));
    m.covariance = SeededCovariance(8, 0.0);
    m.PrepareSampler();
    EXPECT_EQ(run(m, 4), fresh(m, 4));
    m.covariance = SeededCovariance(9, 50.0);  // samplers too wide for the tables
    m.PrepareSampler();
    EXPECT_EQ(run(m, 5), fresh(m, 5));
    mcmcModelColorGaussian copy;
    copy = m;
    copy.covariance = SeededCovariance(3, 4.0);
    copy.PrepareSampler();
    EXPECT_EQ(run(copy, 6), fresh(copy, 6));
}

TEST(ColorModelSupport, AxisTablesOfSamplersOffTheUnitSteps)
{
    // Samplers the axis preparation never makes: steps other than 1 and centres off the
    // whole numbers, with values truncated to -0 (which a byte cannot hold) in some.
    const struct {
        const char* what;
        double mean, sigma, d;
        bool usable;
    } cases[] = {
        {"unit steps", 0.0, 4.0, 1.0, true},
        {"unit steps off centre", 3.0, 2.5, 1.0, true},
        {"wide steps", 0.25, 9.0, 2.0, true},
        {"half steps", 0.0, 3.0, 0.5, false},  // -0.5 truncates to -0
        {"off the whole numbers", 0.5, 3.0, 1.0, false},
        {"beyond a byte", 100.0, 10.0, 1.0, false},
    };
    Matrix<double> eigenvectors;
    DiscretePdfGaussian spare[3];
    PrepareAxisSamplersFor(2.0, 4, spare, eigenvectors);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DiscretePdfGaussian samplers[3] = {spare[0], spare[1], spare[2]};
        samplers[2].Set(c.mean, c.sigma, c.d);
        tessel::AxisTables tables;
        tessel::PrepareAxisTables(samplers, tables);
        EXPECT_EQ(tables.usable, c.usable);
        for (const int count : {1, 70}) {
            const Drawn plain = DrawFrom(91, count, samplers, [&](double* out) {
                tessel::DrawAxisOffsets(samplers, eigenvectors, count, out);
            });
            const Drawn fast = DrawFrom(91, count, samplers, [&](double* out) {
                tessel::DrawAxisOffsets(tables, samplers, eigenvectors, count, out);
            });
            ExpectSameBits(fast, plain);
            const double mean[3] = {41.5, -7.0, 0.0};
            const Drawn coloured = DrawFrom(91, count, samplers, [&](double* out) {
                tessel::DrawAxisColours(tables, samplers, eigenvectors, mean, count, out);
            });
            Drawn shifted = plain;
            for (int j = 0; j < count; ++j) {
                for (int k = 0; k < 3; ++k) {
                    shifted.offsets[3 * static_cast<std::size_t>(j) + k] += mean[k];
                }
            }
            ExpectSameBits(coloured, shifted);
        }
    }
}

namespace {

/// Everything a preparation writes into samplers, eigenvectors and tables, and the samplers'
/// generators, which it must leave alone.
std::vector<std::uint64_t> PreparedState(const DiscretePdfGaussian samplers[3],
                                         const Matrix<double>& eigenvectors,
                                         const tessel::AxisTables& tables)
{
    std::vector<std::uint64_t> s;
    const auto bits = [&s](double v) {
        std::uint64_t b;
        std::memcpy(&b, &v, sizeof b);
        s.push_back(b);
    };
    const auto matrix = [&](const auto& m) {
        s.push_back(static_cast<std::uint64_t>(m.rows));
        s.push_back(static_cast<std::uint64_t>(m.cols));
        for (int i = 0; i < m.rows * m.cols; ++i) {
            bits(static_cast<double>(m.data[i]));
        }
    };
    matrix(eigenvectors);
    for (int k = 0; k < 3; ++k) {
        const DiscretePdfGaussian& g = samplers[k];
        for (const double v : {g.mean, g.sigma, g.d, g.x_min, g.resolution, g.rng.last}) {
            bits(v);
        }
        s.push_back(static_cast<std::uint64_t>(g.count));
        matrix(g.bins);
        matrix(g.table);
    }
    s.push_back(tables.usable);
    for (const std::vector<std::int8_t>& values : tables.entry_value) {
        s.push_back(values.size());
        for (const std::int8_t v : values) {
            s.push_back(static_cast<std::uint64_t>(v));
        }
    }
    return s;
}

struct AxisDraws {
    DiscretePdfGaussian samplers[3];
    Matrix<double> eigenvectors;
    tessel::AxisTables tables;
};

/// Samplers, eigenvectors and tables as a model holds them after preparing from `from`, their
/// generators marked so that a preparation that touches them shows.
void PreparedFrom(const Matrix<double>& from, AxisDraws& d)
{
    tessel::PrepareAxisSamplers(from, d.eigenvectors, d.samplers);
    tessel::PrepareAxisTables(d.samplers, d.tables);
    for (int k = 0; k < 3; ++k) {
        d.samplers[k].rng.last = -3.0 - k;
    }
}

}  // namespace

TEST(ColorModelSupport, PreparedAxisDrawsAreThoseOfAPreparationAfresh)
{
    // Covariances met for the first time and again, from samplers prepared before from
    // another: samplers too wide for the tables, axes without spread, one too wide for any
    // bins (its samplers keep their old bins), not numbers, and matrices of another size.
    std::vector<Matrix<double>> covariances;
    for (const double scale : {0.0, 0.3, 1.5, 6.0, 20.0, 42.0, 60.0}) {
        for (std::uint32_t seed = 1; seed <= 4; ++seed) {
            covariances.push_back(SeededCovariance(seed, scale));
        }
    }
    Matrix<double> special = SeededCovariance(5, 3.0);
    special.Data(2, 2) = 1e300;
    covariances.push_back(special);
    special.Data(1, 1) = std::nan("");
    covariances.push_back(special);
    special.Zero();
    covariances.push_back(special);
    covariances.emplace_back(2, 2);
    covariances.back().SetIdentity();
    covariances.emplace_back();

    const Matrix<double> before = SeededCovariance(77, 2.5);
    AxisDraws plain;
    AxisDraws cached;
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < covariances.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", covariance " << i);
            const Matrix<double>& c = covariances[i];
            PreparedFrom(before, plain);
            PreparedFrom(before, cached);
            tessel::PrepareAxisSamplers(c, plain.eigenvectors, plain.samplers);
            tessel::PrepareAxisTables(plain.samplers, plain.tables);
            EXPECT_EQ(tessel::test::DrawsConsumed(2000,
                                                  [&] {
                                                      tessel::PrepareAxisDraws(
                                                          c, cached.eigenvectors, cached.samplers,
                                                          cached.tables);
                                                  }),
                      0);
            EXPECT_EQ(PreparedState(cached.samplers, cached.eigenvectors, cached.tables),
                      PreparedState(plain.samplers, plain.eigenvectors, plain.tables));
        }
    }
}

TEST(ColorModelSupport, PreparedAxisDrawsOutliveManyOtherCovariances)
{
    // More covariances than a store of prepared draws would keep, then the first of them
    // again: each still as prepared afresh, whether it was kept or had to be made again.
    std::vector<Matrix<double>> covariances;
    for (std::uint32_t seed = 1; seed <= 1500; ++seed) {
        covariances.push_back(SeededCovariance(seed, 0.5 + seed % 7));
    }
    AxisDraws plain;
    AxisDraws cached;
    for (int k = 0; k < 3; ++k) {
        plain.samplers[k].rng.last = cached.samplers[k].rng.last = -3.0 - k;
    }
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < covariances.size(); i += pass == 0 ? 1 : 37) {
            const Matrix<double>& c = covariances[i];
            tessel::PrepareAxisSamplers(c, plain.eigenvectors, plain.samplers);
            tessel::PrepareAxisTables(plain.samplers, plain.tables);
            tessel::PrepareAxisDraws(c, cached.eigenvectors, cached.samplers, cached.tables);
            ASSERT_EQ(PreparedState(cached.samplers, cached.eigenvectors, cached.tables),
                      PreparedState(plain.samplers, plain.eigenvectors, plain.tables))
                << "pass " << pass << ", covariance " << i;
        }
    }
}

namespace {

/// How a model's draws are prepared and renewed: the samplers, eigenvectors and tables it
/// holds and the one operation a seeded history applies to them.
struct DrawHolder : AxisDraws {
    /// Prepares from c through the store (shared) or afresh.
    void Prepare(const Matrix<double>& c, bool shared)
    {
        if (shared) {
            tessel::PrepareSharedAxisDraws(c, eigenvectors, samplers, tables);
        } else {
            tessel::PrepareAxisSamplers(c, eigenvectors, samplers);
            tessel::PrepareAxisTables(samplers, tables);
        }
    }
    /// New samplers and no eigenvectors, as a copy as created leaves them; the tables too
    /// unless keep_tables.
    void Renew(bool keep_tables)
    {
        for (DiscretePdfGaussian& s : samplers) {
            DiscretePdfGaussian fresh;
            s = fresh;
        }
        eigenvectors.Free();
        if (!keep_tables) {
            tables = tessel::AxisTables();
        }
    }
    Drawn Draw(unsigned seed, int kind, int count)
    {
        return DrawFrom(seed, count, samplers, [&](double* out) {
            const double mean[3] = {50.5, -3.25, 12.0};
            if (kind == 0) {
                tessel::DrawAxisOffsets(tables, samplers, eigenvectors, count, out);
            } else if (kind == 1) {
                tessel::DrawAxisColours(tables, samplers, eigenvectors, mean, count, out);
            } else {
                for (int j = 0; j < count; ++j) {
                    tessel::DrawAxisOffset(tables, samplers, eigenvectors, out + 3 * j);
                }
            }
        });
    }
};

}  // namespace

TEST(ColorModelSupport, SharedAxisDrawsDrawAsPreparationsAfresh)
{
    // Seeded histories of holders that prepare from a small pool of covariances through the
    // store (so that several hold one covariance's tables at once), renew their samplers as
    // either model's copy as created does, and draw; each against a twin that went through
    // the same history preparing afresh every time. Draws of one holder between another's
    // show any write into tables they share, and floods of new covariances any reuse of
    // tables they still hold; axes too wide for bins, covariances of another size and ones
    // the store does not keep show what the samplers hold under the tables.
    std::vector<Matrix<double>> pool;
    for (const double scale : {0.0, 0.3, 1.5, 6.0, 20.0, 42.0}) {
        for (std::uint32_t seed = 1; seed <= 3; ++seed) {
            pool.push_back(SeededCovariance(seed + 200, scale));
        }
    }
    Matrix<double> special = SeededCovariance(5, 3.0);
    special.Data(2, 2) = 1e300;
    pool.push_back(special);
    pool.emplace_back(2, 2);
    pool.back().SetIdentity();
    pool.emplace_back();

    constexpr int kHolders = 5;
    std::vector<DrawHolder> shared(kHolders);
    std::vector<DrawHolder> plain(kHolders);
    std::uint32_t state = 12345;
    const auto next = [&state](std::uint32_t n) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % n;
    };
    for (int step = 0; step < 1500; ++step) {
        if (step % 250 == 125) {
            // More new covariances than the store keeps: it makes room by entries the
            // holders may still draw from.
            DrawHolder flood;
            for (std::uint32_t i = 0; i < 1100; ++i) {
                flood.Prepare(SeededCovariance(100000 + static_cast<std::uint32_t>(step) * 2000 + i,
                                               1.0 + i % 5),
                              true);
            }
        }
        const std::uint32_t h = next(kHolders);
        const std::uint32_t op = next(10);
        SCOPED_TRACE(testing::Message() << "step " << step << ", holder " << h << ", op " << op);
        if (op < 5) {
            const Matrix<double>& c = pool[next(static_cast<std::uint32_t>(pool.size()))];
            EXPECT_EQ(tessel::test::DrawsConsumed(3000, [&] { shared[h].Prepare(c, true); }), 0);
            plain[h].Prepare(c, false);
        } else if (op == 5) {
            const bool keep_tables = next(2) == 0;
            shared[h].Renew(keep_tables);
            plain[h].Renew(keep_tables);
        } else {
            const int kind = static_cast<int>(next(3));
            const int count = static_cast<int>(next(3)) * 40 + static_cast<int>(next(3));
            const unsigned seed = 7000 + static_cast<unsigned>(step);
            const Drawn expected = plain[h].Draw(seed, kind, count);
            ExpectSameBits(shared[h].Draw(seed, kind, count), expected);
            if (HasFailure()) {
                return;
            }
        }
    }
}

TEST(ColorModelSupport, ModelsSharingTablesDrawAsAPreparationAfresh)
{
    // Models of one covariance share its tables: each draws as the samplers prepared afresh
    // from it do, in turn, after copies into and from them and while others that held the
    // same tables take other covariances.
    const Matrix<double> a = SeededCovariance(31, 5.0);
    const Matrix<double> b = SeededCovariance(32, 2.0);
    const auto expected = [](const Matrix<double>& c, const ColumnVector<double>& mean,
                             unsigned seed) {
        DiscretePdfGaussian samplers[3];
        Matrix<double> eigenvectors;
        tessel::PrepareAxisSamplers(c, eigenvectors, samplers);
        std::vector<double> values(3 * 50);
        SeedRandom(seed);
        tessel::DrawAxisOffsets(samplers, eigenvectors, 50, values.data());
        for (int j = 0; j < 50; ++j) {
            for (int k = 0; k < 3; ++k) {
                values[3 * j + k] += mean.data[k];
            }
        }
        values.push_back(RandomInt());
        values.push_back(samplers[2].rng.last);
        return values;
    };
    const auto run = [](mcmcModelColorGaussian& g, unsigned seed) {
        std::vector<double> values(3 * 50);
        bool final_values[50];
        Matrix<double> work;
        SeedRandom(seed);
        g.SynthesizeRun(0, 0, 50, work, values.data(), final_values);
        values.push_back(RandomInt());
        values.push_back(g.axis_samplers[2].rng.last);
        return values;
    };
    mcmcModelColorGaussian first;
    first.mean = tessel::ZeroColor();
    first.mean.data[0] = 40;
    first.covariance = a;
    first.PrepareSampler();
    mcmcModelColorGaussian second;
    second = first;
    second.PrepareSampler();
    mcmcModelColorGaussian third;
    third.AssignAsCreated(first);
    third.PrepareSampler();
    for (unsigned seed = 1; seed <= 3; ++seed) {
        EXPECT_EQ(run(first, seed), expected(a, first.mean, seed));
        EXPECT_EQ(run(second, seed), expected(a, first.mean, seed));
        EXPECT_EQ(run(third, seed), expected(a, first.mean, seed));
    }
    // The second takes another covariance, the third a copy of it, the first is renewed
    // from the third: the tables of a stay with whoever holds a.
    second.covariance = b;
    second.PrepareSampler();
    third.AssignAsCreated(second);
    third.PrepareSampler();
    mcmcModelColorGaussian fourth;
    fourth = first;
    fourth.PrepareSampler();
    first.AssignAsCreated(third);
    first.PrepareSampler();
    for (unsigned seed = 4; seed <= 6; ++seed) {
        EXPECT_EQ(run(second, seed), expected(b, second.mean, seed));
        EXPECT_EQ(run(fourth, seed), expected(a, fourth.mean, seed));
        EXPECT_EQ(run(first, seed), expected(b, first.mean, seed));
        EXPECT_EQ(run(third, seed), expected(b, third.mean, seed));
    }
}

TEST(ColorModelSupport, OnePixelDrawsOfAModelSharingTablesAreTheSamplersDraws)
{
    // A model's one-pixel draws go through the tables it shares: each must be what the samplers
    // prepared afresh from its covariance draw one at a time, for covariances the store holds
    // from an earlier model and ones it meets first.
    for (const double scale : {0.0, 0.4, 2.0, 9.0, 30.0, 41.0}) {
        for (std::uint32_t seed = 1; seed <= 4; ++seed) {
            const Matrix<double> c = SeededCovariance(seed + 900, scale);
            mcmcModelColorGaussian earlier;
            earlier.mean = tessel::ZeroColor();
            earlier.covariance = c;
            earlier.PrepareSampler();
            mcmcModelColorGaussian g;
            g.mean = tessel::ZeroColor();
            g.mean.data[0] = 55;
            g.mean.data[2] = -4;
            g.covariance = c;
            g.PrepareSampler();
            DiscretePdfGaussian samplers[3];
            Matrix<double> eigenvectors;
            tessel::PrepareAxisSamplers(c, eigenvectors, samplers);
            double m[3];
            tessel::ColorMeanValues(g.mean, m);
            for (unsigned draw = 0; draw < 40; ++draw) {
                SCOPED_TRACE(testing::Message()
                             << "scale " << scale << ", seed " << seed << ", draw " << draw);
                SeedRandom(3000 + draw);
                double offset[3];
                tessel::DrawAxisOffset(samplers, eigenvectors, offset);
                const int next = RandomInt();
                SeedRandom(3000 + draw);
                Matrix<double> out;
                g.Synthesize(out, 0, 0);
                ASSERT_EQ(RandomInt(), next);
                for (int k = 0; k < 3; ++k) {
                    const double want = offset[k] + m[k];
                    ASSERT_EQ(std::memcmp(&out.data[k], &want, sizeof want), 0) << "channel " << k;
                    ASSERT_EQ(std::memcmp(&g.axis_samplers[k].rng.last, &samplers[k].rng.last,
                                          sizeof(double)),
                              0);
                }
            }
        }
    }
}

TEST(ColorModelSupport, GaussianRunsByComponentAreItsRunsOfPixels)
{
    // A colour gaussian's run drawn into one array per component holds the bits its run of
    // pixels holds, with the same draws and the samplers left alike, over counts about the
    // draws' chunk of 64; samplers too wide for the tables draw nothing that way, and leave
    // the arrays alone.
    const int counts[] = {1, 2, 63, 64, 65, 129, 300};
    int drawn = 0;
    int declined = 0;
    for (const double scale : {0.0, 0.4, 2.0, 9.0, 30.0, 60.0}) {
        for (std::uint32_t seed = 1; seed <= 4; ++seed) {
            mcmcModelColorGaussian g;
            g.mean = tessel::ZeroColor();
            g.mean.data[0] = 48.5;
            g.mean.data[1] = -12.25;
            g.mean.data[2] = 7;
            g.covariance = SeededCovariance(seed + 1200, scale);
            g.PrepareSampler();
            for (const int count : counts) {
                SCOPED_TRACE(testing::Message()
                             << "scale " << scale << ", seed " << seed << ", count " << count);
                const unsigned draw_seed = 4000 + seed * 17 + static_cast<unsigned>(count);
                std::vector<double> values(3 * static_cast<std::size_t>(count));
                std::unique_ptr<bool[]> final_values(new bool[static_cast<std::size_t>(count)]);
                Matrix<double> work(3, 1);
                SeedRandom(draw_seed);
                g.SynthesizeRun(3, 10, 10 + count, work, values.data(), final_values.get());
                const int next = RandomInt();
                double last[3];
                for (int k = 0; k < 3; ++k) {
                    last[k] = g.axis_samplers[k].rng.last;
                    g.axis_samplers[k].rng.last = -5.0;
                }
                std::vector<double> planes(3 * (static_cast<std::size_t>(count) + 1), -7.0);
                double* const luv[3] = {planes.data(), planes.data() + count + 1,
                                        planes.data() + 2 * (count + 1)};
                SeedRandom(draw_seed);
                const int first_draw = RandomInt();
                SeedRandom(draw_seed);
                if (!g.SynthesizeLuvRun(3, 10, 10 + count, luv)) {
                    ++declined;
                    EXPECT_EQ(RandomInt(), first_draw);
                    EXPECT_EQ(planes, std::vector<double>(planes.size(), -7.0));
                    continue;
                }
                ++drawn;
                EXPECT_EQ(RandomInt(), next);
                for (int k = 0; k < 3; ++k) {
                    EXPECT_EQ(std::memcmp(&g.axis_samplers[k].rng.last, &last[k], sizeof(double)),
                              0);
                    for (int j = 0; j < count; ++j) {
                        ASSERT_EQ(std::memcmp(&luv[k][j], &values[3 * j + k], sizeof(double)), 0)
                            << "component " << k << ", pixel " << j;
                    }
                    EXPECT_EQ(luv[k][count], -7.0);
                }
            }
        }
    }
    EXPECT_GT(drawn, 0);
    EXPECT_GT(declined, 0);
}
