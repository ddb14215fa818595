#include "models/mcmcModelColorGaussian.h"
#include "models/mcmcModelColorSurface.h"
#include "models/mcmcModelDelta.h"
#include "models/mcmcModelFactory.h"
#include "models/mcmcModelIntensity.h"
#include "models/mcmcModelIntensitySurface.h"
#include "numeric/zelt_Rand.h"
#include "partition/mcmcModelServices.h"
#include "partition/mcmcRegionModelHolder.h"
#include "tests/models/ColorModelFixtures.h"
#include "tests/models/ModelFixtures.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using tessel::test::MakeLabelMap;
using tessel::test::Noise;
using tessel::test::ScratchFile;

using ModelPtr = std::unique_ptr<mcmcRegionModel, void (*)(mcmcRegionModel*)>;

constexpr int kRows = 10;
constexpr int kCols = 12;
constexpr int kBuiltTypes[] = {1, 7, 10, 11, 12};

/// One picture for every type: a colour image whose grey planes follow its lightness, two
/// labels (left and right) and a cluster space of each kind.
struct Scene {
    mcmcImageFeatures features;
    Matrix<int> labels;
    tessel::test::FixedIntensitySpace grey_space;
    tessel::test::FixedColorSpace colour_space;

    Scene()
    {
        tessel::test::SetColors(features, kRows, kCols, [](int r, int c) {
            const int left = c < kCols / 2 ? 1 : 0;
            return tessel::test::Luv{40 + 30 * left + Noise(r, c, 1, 6), 10 + Noise(r, c, 2, 5),
                                     -20 + 15 * left + Noise(r, c, 3, 4)};
        });
        features.intensity.SetDimension(kRows, kCols);
        for (int r = 0; r < kRows; ++r) {
            for (int c = 0; c < kCols; ++c) {
                features.intensity.Data(r, c) = features.color_raster.L.Data(r, c) * 2 + r;
            }
        }
        features.gray_plane = features.intensity;
        labels = MakeLabelMap(kRows, kCols, [](int, int c) { return c < kCols / 2 ? 1 : 2; });
        grey_space.Setup(&features, {90, 150});
        colour_space.Setup(&features, {{40, 10, -20}, {70, 10, -5}});
    }

    mcmcClusterSpace* SpaceOf(int type)
    {
        return type == 1 || type == 12 ? static_cast<mcmcClusterSpace*>(&colour_space)
                                       : static_cast<mcmcClusterSpace*>(&grey_space);
    }

    /// A model of the type fitted over both labels: it holds component 0 and the batch.
    ModelPtr Batch(int type, int c1)
    {
        ModelPtr m(CreateModel(type), DeleteModel);
        m->SetImage(&features);
        m->SetInputs(&labels, 0, c1, 0, kRows - 1, SpaceOf(type), nullptr);
        m->EstimateMeans(1, 2);
        m->EstimateCovariances(1, 2);
        m->ComputeEnergies(1, 2);
        return m;
    }
};

Scene& TheScene()
{
    static Scene scene;
    return scene;
}

/// Every generator the model's samplers hold, read through their public fields.
std::vector<double> SamplerGenerators(mcmcRegionModel& m)
{
    std::vector<double> out;
    if (auto* g = dynamic_cast<mcmcModelColorGaussian*>(&m)) {
        for (const DiscretePdfGaussian& s : g->axis_samplers) {
            out.push_back(s.rng.last);
            out.push_back(s.count);
        }
    } else if (auto* s = dynamic_cast<mcmcModelColorSurface*>(&m)) {
        for (const DiscretePdfGaussian& p : s->axis_samplers) {
            out.push_back(p.rng.last);
            out.push_back(p.count);
        }
    } else if (auto* d = dynamic_cast<mcmcModelDelta*>(&m)) {
        out.push_back(d->sampler.rng.last);
        out.push_back(d->sampler.count);
        out.push_back(static_cast<double>(d->values.size()));
    } else if (auto* i = dynamic_cast<mcmcModelIntensity*>(&m)) {
        out.push_back(i->sampler.rng.last);
        out.push_back(i->sampler.count);
        out.push_back(static_cast<double>(i->means.size()));
    } else if (auto* u = dynamic_cast<mcmcModelIntensitySurface*>(&m)) {
        out.push_back(u->residual_sampler.rng.last);
        out.push_back(u->residual_sampler.count);
        out.push_back(static_cast<double>(u->batch_surfaces.size()));
    }
    return out;
}

/// What a model shows of itself: its record, values, batch sizes and samplers' generators,
/// the parameter vector, pixel energies, means, and a seeded picture after PrepareSampler;
/// last a rescoring over label 1 (which changes the model).
std::vector<double> Observe(mcmcRegionModel& m)
{
    std::vector<double> out;
    {
        ScratchFile file("copy_as_created");
        {
            tessel::File f;
            EXPECT_TRUE(f.Open(file.Path(), tessel::File::Mode::Create));
            EXPECT_TRUE(m.Write(f));
        }
        for (std::uint8_t b : file.Bytes()) {
            out.push_back(b);
        }
    }
    out.insert(out.end(),
               {m.energy, m.data_energy, m.split_weight, static_cast<double>(m.num_pixels),
                m.pixel_cost, static_cast<double>(m.type), static_cast<double>(m.Size()),
                static_cast<double>(m.batch_energies.size()),
                static_cast<double>(m.batch_histograms.size())});
    for (double g : SamplerGenerators(m)) {
        out.push_back(g);
    }
    Matrix<double> v;
    m.ParameterVector(v);
    out.insert(out.end(), v.data, v.data + v.rows * v.cols);
    for (int r = 0; r < kRows; ++r) {
        for (int c = 0; c < kCols; ++c) {
            out.push_back(m.PixelEnergy(r, c, nullptr));
            Matrix<double> mean;
            out.push_back(m.MeanAt(mean, r, c) ? 1 : 0);
            out.insert(out.end(), mean.data, mean.data + mean.rows * mean.cols);
        }
    }
    SeedRandom(321);
    m.PrepareSampler();
    for (int r = 0; r < kRows; r += 3) {
        for (int c = 0; c < kCols; c += 2) {
            Matrix<double> x;
            out.push_back(m.Synthesize(x, r, c) ? 1 : 0);
            out.insert(out.end(), x.data, x.data + x.rows * x.cols);
        }
    }
    out.push_back(RandomInt());
    m.ComputeEnergies(1, 1);
    out.insert(out.end(), {m.energy, m.data_energy, m.split_weight});
    return out;
}

/// A model that has lived: refitted over another window, sampled from, with batch arrays.
ModelPtr Used(int type)
{
    ModelPtr m = TheScene().Batch(type, kCols - 3);
    SeedRandom(99);
    m->PrepareSampler();
    Matrix<double> x;
    m->Synthesize(x, 2, 3);
    return m;
}

/// The two sources a copy meets: a batch model (component 0 with its batch arrays) and a
/// region's clone of component 1 (none).
std::vector<ModelPtr> Sources(int type)
{
    std::vector<ModelPtr> out;
    out.push_back(TheScene().Batch(type, kCols - 1));
    out.emplace_back(out.back()->CloneComponent(1), DeleteModel);
    return out;
}

/// A model to take a component in place: 0 a new one, 1 one that has lived, 2 one that took a
/// copy after it lived.
ModelPtr HeldModel(int type, int before)
{
    if (before == 0) {
        return ModelPtr(CreateModel(type), DeleteModel);
    }
    ModelPtr m = Used(type);
    if (before == 2) {
        EXPECT_TRUE(CopyModelAsCreated(m.get(), Sources(type).back().get()));
    }
    return m;
}

TEST(mcmcModelFactory, CopyAsCreatedHoldsWhatANewModelAndACopyHold)
{
    for (int type : kBuiltTypes) {
        for (ModelPtr& src : Sources(type)) {
            ASSERT_NE(src, nullptr) << type;
            SeedRandom(2000);
            ModelPtr fresh(CreateModel(type), DeleteModel);
            ASSERT_TRUE(CopyModel(fresh.get(), src.get()));
            const int next_fresh = RandomInt();
            const std::vector<double> generators = SamplerGenerators(*fresh);
            const std::vector<double> expected = Observe(*fresh);

            // Into a model that has lived, one that took another such copy before, and one
            // that took this very copy and drew from it.
            for (int before : {0, 1, 2}) {
                ModelPtr used = Used(type);
                if (before == 1) {
                    ASSERT_TRUE(CopyModelAsCreated(used.get(), Used(type).get()));
                } else if (before == 2) {
                    ASSERT_TRUE(CopyModelAsCreated(used.get(), src.get()));
                    used->PrepareSampler();
                    Matrix<double> x;
                    used->Synthesize(x, 1, 1);
                }
                SeedRandom(2000);
                ASSERT_TRUE(CopyModelAsCreated(used.get(), src.get())) << type;
                EXPECT_EQ(RandomInt(), next_fresh) << type;
                EXPECT_EQ(SamplerGenerators(*used), generators) << type;
                EXPECT_EQ(Observe(*used), expected) << "type " << type << " case " << before;
            }
        }
    }
}

TEST(mcmcModelFactory, CopyAsCreatedRefusesWhatCopyModelRefuses)
{
    ModelPtr a = Used(7);
    ModelPtr b = Used(10);
    const std::vector<double> before = SamplerGenerators(*b);
    SeedRandom(5);
    EXPECT_FALSE(CopyModelAsCreated(b.get(), a.get()));
    EXPECT_FALSE(CopyModelAsCreated(nullptr, a.get()));
    EXPECT_FALSE(CopyModelAsCreated(b.get(), nullptr));
    EXPECT_EQ(SamplerGenerators(*b), before);
    SeedRandom(5);
    const int untouched = RandomInt();
    SeedRandom(5);
    EXPECT_FALSE(CopyModelAsCreated(b.get(), a.get()));
    EXPECT_EQ(RandomInt(), untouched);
}

TEST(mcmcModelFactory, CreationDrawsAreTheDrawsOfCreateModel)
{
    for (int type = -1; type <= 13; ++type) {
        SeedRandom(77);
        ModelPtr m(CreateModel(type), DeleteModel);
        const int after_create = RandomInt();
        SeedRandom(77);
        EXPECT_EQ(tessel::TakeCreationDraws(type), m != nullptr) << type;
        EXPECT_EQ(RandomInt(), after_create) << type;
    }
}

// A batch's component written into a held model ends as its clone copied in there as created,
// with the clone's creation draws and then the held model's: into a new model, one that has
// lived, and one that took a copy before.
TEST(mcmcModelFactory, AComponentGivenInPlaceEndsAsItsCloneCopiedInAsCreated)
{
    struct Case {
        int type;
        int component;
        int before;  // 0: a new model, 1: one that has lived, 2: one that took a copy
    };
    std::vector<Case> cases;
    for (int type : kBuiltTypes) {
        for (int component : {0, 1}) {
            for (int before : {0, 1, 2}) {
                cases.push_back({type, component, before});
            }
        }
    }
    for (const Case& k : cases) {
        const std::string what = "type " + std::to_string(k.type) + " component " +
                                 std::to_string(k.component) + " case " + std::to_string(k.before);
        ModelPtr batch = TheScene().Batch(k.type, kCols - 1);
        ModelPtr expected = HeldModel(k.type, k.before);
        SeedRandom(2000);
        {
            ModelPtr clone(batch->CloneComponent(k.component), DeleteModel);
            ASSERT_NE(clone, nullptr) << what;
            ASSERT_TRUE(CopyModelAsCreated(expected.get(), clone.get())) << what;
        }
        const int next = RandomInt();

        ModelPtr held = HeldModel(k.type, k.before);
        SeedRandom(2000);
        ASSERT_TRUE(batch->GiveComponentInPlace(k.component, *held)) << what;
        EXPECT_EQ(RandomInt(), next) << what;
        EXPECT_EQ(SamplerGenerators(*held), SamplerGenerators(*expected)) << what;
        // A copy takes what the copied model kept of its derivations.
        const auto copy_of = [&](const mcmcRegionModel& m) {
            SeedRandom(7);
            ModelPtr copy(CreateModel(k.type), DeleteModel);
            EXPECT_TRUE(CopyModel(copy.get(), &m)) << what;
            return copy;
        };
        ModelPtr held_copy = copy_of(*held);
        ModelPtr expected_copy = copy_of(*expected);
        EXPECT_EQ(Observe(*held), Observe(*expected)) << what;
        EXPECT_EQ(Observe(*held_copy), Observe(*expected_copy)) << what;
    }
}

TEST(mcmcModelFactory, AComponentIsNotGivenInPlaceToAnotherTypeOrToItsBatch)
{
    struct Case {
        int batch_type;
        int held_type;  // 0: the batch itself
        int component;
    };
    // A component beyond the batch too, where the type's clone would be no model.
    const Case cases[] = {{1, 12, 0}, {12, 1, 0}, {7, 10, 0}, {10, 11, 0}, {11, 7, 0},
                          {1, 0, 0},  {10, 0, 0}, {7, 7, 5},  {10, 10, 5}};
    for (const Case& k : cases) {
        const std::string what = std::to_string(k.batch_type) + " into " +
                                 std::to_string(k.held_type) + " component " +
                                 std::to_string(k.component);
        ModelPtr batch = TheScene().Batch(k.batch_type, kCols - 1);
        ModelPtr other = k.held_type != 0 ? Used(k.held_type) : ModelPtr(nullptr, DeleteModel);
        mcmcRegionModel& held = k.held_type != 0 ? *other : *batch;
        ScratchFile file("give_in_place");
        const auto record = [&] {
            tessel::File f;
            EXPECT_TRUE(f.Open(file.Path(), tessel::File::Mode::Create));
            EXPECT_TRUE(held.Write(f));
            f.Close();
            return file.Bytes();
        };
        const std::vector<std::uint8_t> before = record();
        const std::vector<double> generators = SamplerGenerators(held);
        SeedRandom(5);
        const int untouched = RandomInt();
        SeedRandom(5);
        EXPECT_FALSE(batch->GiveComponentInPlace(k.component, held)) << what;
        EXPECT_EQ(RandomInt(), untouched) << what;
        EXPECT_EQ(SamplerGenerators(held), generators) << what;
        EXPECT_EQ(record(), before) << what;
    }
}

TEST(mcmcModelServices, AHolderCopiesIntoItsModelOfTheSameTypeAsIntoANewOne)
{
    tessel::ScopedModelServices services(tessel::RegionModelServices());
    struct Case {
        int held;  // type of the model the target holds, 0 for none
        int source;
    };
    const Case cases[] = {{0, 1}, {1, 1}, {12, 12}, {7, 7}, {10, 10}, {11, 11}, {7, 10}, {12, 1}};
    for (const Case& k : cases) {
        mcmcRegionModelHolder source;
        source.SetModel(Sources(k.source).back().get());
        ASSERT_NE(source.model, nullptr);

        mcmcRegionModelHolder empty;
        SeedRandom(31);
        empty.CopyModel(source);
        const int next_empty = RandomInt();

        mcmcRegionModelHolder target;
        if (k.held != 0) {
            target.SetModel(Used(k.held).get());
        }
        const mcmcRegionModel* held = target.model;
        const std::uint64_t stamp = target.ModelStamp();
        SeedRandom(31);
        target.CopyModel(source);
        EXPECT_EQ(RandomInt(), next_empty) << k.held << " " << k.source;
        ASSERT_NE(target.model, nullptr);
        EXPECT_NE(target.ModelStamp(), stamp);
        EXPECT_NE(target.model, source.model);
        if (k.held == k.source) {
            EXPECT_EQ(target.model, held) << "the model of the same type is reused";
        }
        EXPECT_EQ(Observe(*target.model), Observe(*empty.model)) << k.held << " " << k.source;
    }
}

TEST(mcmcModelServices, AHolderTakesAComponentIntoItsModelOfTheSameTypeAsIntoANewOne)
{
    tessel::ScopedModelServices services(tessel::RegionModelServices());
    struct Case {
        int held;  // type of the model the target holds, 0 for none
        int given;
    };
    const Case cases[] = {{0, 1}, {1, 1}, {12, 12}, {7, 7}, {10, 10}, {11, 11}, {7, 10}, {12, 1}};
    for (const Case& k : cases) {
        // Both sources: a batch model, whose component 0 it holds, and a region's clone.
        for (ModelPtr& given : Sources(k.given)) {
            mcmcRegionModelHolder empty;
            SeedRandom(31);
            empty.SetModel(given.get());
            const int next_empty = RandomInt();
            ASSERT_NE(empty.model, nullptr);

            mcmcRegionModelHolder target;
            if (k.held != 0) {
                target.SetModel(Used(k.held).get());
            }
            const mcmcRegionModel* held = target.model;
            const std::uint64_t stamp = target.ModelStamp();
            SeedRandom(31);
            target.SetModel(given.get());
            EXPECT_EQ(RandomInt(), next_empty) << k.held << " " << k.given;
            ASSERT_NE(target.model, nullptr);
            EXPECT_NE(target.ModelStamp(), stamp);
            EXPECT_NE(target.model, given.get());
            if (k.held == k.given) {
                EXPECT_EQ(target.model, held) << "the model of the same type is reused";
            }
            EXPECT_EQ(Observe(*target.model), Observe(*empty.model)) << k.held << " " << k.given;
        }
    }
}

// Components begun one after another and finished later, in any order, end as the same
// components given in place one by one: the draws in the components' order, and each held
// model as the whole step leaves it; a batch that hands over twice draws alike both times.
TEST(mcmcModelFactory, ComponentsBegunInTurnAndFinishedLaterEndAsGivenInPlaceOneByOne)
{
    struct Case {
        int type;
        int before;     // 0: new held models, 1: ones that have lived, 2: ones that took a copy
        bool reversed;  // finished last to first
    };
    std::vector<Case> cases;
    for (int type : {1, 12}) {
        for (int before : {0, 1, 2}) {
            for (bool reversed : {false, true}) {
                cases.push_back({type, before, reversed});
            }
        }
    }
    constexpr int kComponents = 2;
    constexpr int kRounds = 2;
    for (const Case& k : cases) {
        const std::string what = "type " + std::to_string(k.type) + " case " +
                                 std::to_string(k.before) + (k.reversed ? " reversed" : "");
        ModelPtr one_by_one = TheScene().Batch(k.type, kCols - 1);
        ModelPtr split = TheScene().Batch(k.type, kCols - 1);
        for (int round = 0; round < kRounds; ++round) {
            std::vector<ModelPtr> expected;
            std::vector<ModelPtr> held;
            for (int i = 0; i < kComponents; ++i) {
                expected.push_back(HeldModel(k.type, k.before));
                held.push_back(HeldModel(k.type, k.before));
            }
            SeedRandom(2000 + round);
            for (int i = 0; i < kComponents; ++i) {
                ASSERT_TRUE(one_by_one->GiveComponentInPlace(i, *expected[i])) << what;
            }
            const int next = RandomInt();

            SeedRandom(2000 + round);
            for (int i = 0; i < kComponents; ++i) {
                ASSERT_TRUE(split->StartComponentInPlace(i, *held[i])) << what;
            }
            EXPECT_EQ(RandomInt(), next) << what << " round " << round;
            for (int j = 0; j < kComponents; ++j) {
                const int i = k.reversed ? kComponents - 1 - j : j;
                split->FinishComponentInPlace(i, *held[i]);
            }
            for (int i = 0; i < kComponents; ++i) {
                SCOPED_TRACE(what + " round " + std::to_string(round) + " component " +
                             std::to_string(i));
                EXPECT_EQ(SamplerGenerators(*held[i]), SamplerGenerators(*expected[i]));
                EXPECT_EQ(Observe(*held[i]), Observe(*expected[i]));
            }
        }
    }
}

}  // namespace
