/*
 * Exercises the path a region model takes through its life: creation by type number, fitting,
 * copying, writing to a record, reading back and deletion. A record begins with the type code,
 * which the reader consumes first in order to create the right model, and the model's own Read
 * then takes the rest or leaves the model as it was. Region holders go through the same factory
 * once the model services are installed. The last test covers random samplers, whose construction
 * draws from the global generator, so that the order of draws is part of the expected result.
 */
#include "models/mcmcModelDelta.h"
#include "models/mcmcModelFactory.h"
#include "models/mcmcModelIntensity.h"
#include "numeric/zelt_Rand.h"
#include "partition/mcmcLayerRegion.h"
#include "partition/mcmcModelServices.h"
#include "partition/mcmcRegionModelHolder.h"
#include "tests/models/ModelFixtures.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

using tessel::test::MakeLabelMap;
using tessel::test::ScratchFile;
using tessel::test::SetGrey;

using ModelPtr = std::unique_ptr<mcmcRegionModel, void (*)(mcmcRegionModel*)>;

// Ties each created model to DeleteModel. For a type that is not built the pointer is null, and
// unique_ptr then skips the deleter.
ModelPtr Make(int type)
{
    return ModelPtr(CreateModel(type), DeleteModel);
}

TEST(mcmcModelFactory, CreatesEveryBuiltTypeWithItsCost)
{
    // Indexed by type number, so entry 0 only fills the place before type 1. An entry is compared
    // only if its type is built.
    const double costs[13] = {0,    0,    0.3,  0,   0, std::log(100.0), -1.5, 0, std::log(1.15),
                              0.72, 0.25, 0.07, 0.25};
    for (int type = 1; type <= 12; ++type) {
        SCOPED_TRACE(type);
        ModelPtr m = Make(type);
        EXPECT_EQ(m != nullptr, tessel::ModelTypeBuilt(type));
        if (m != nullptr) {
            EXPECT_EQ(m->type, type);
            EXPECT_DOUBLE_EQ(m->pixel_cost, costs[type]);
        }
    }
    EXPECT_TRUE(tessel::ModelTypeBuilt(7));
    EXPECT_TRUE(tessel::ModelTypeBuilt(10));
    // These values lie just outside and far outside the range 1 to 12, on both sides.
    for (int type : {0, -1, 13, 1000}) {
        EXPECT_EQ(CreateModel(type), nullptr) << type;
        EXPECT_FALSE(tessel::ModelTypeBuilt(type));
    }
    DeleteModel(nullptr);
}

TEST(mcmcModelFactory, DeleteFreesAModelWhoseTypeWentWrong)
{
    // The sanitizer build reports a leak if the object is not freed.
    mcmcRegionModel* m = CreateModel(7);
    // 42 matches no type, so a deletion that chose the class from this field would find nothing to
    // free.
    m->type = 42;
    DeleteModel(m);
}

TEST(mcmcModelFactory, CopyModelOnlyBetweenEqualTypes)
{
    ModelPtr a = Make(7);
    ModelPtr b = Make(7);
    ModelPtr d = Make(10);
    auto& ia = *static_cast<mcmcModelIntensity*>(a.get());
    ia.mean = 88;
    ia.variance = 12;
    ia.energy = 321;
    ia.cluster_histogram.SetDimension(3, 1);
    ia.cluster_histogram.data[0] = 1;
    ia.cluster_histogram.data[1] = 2;
    ia.cluster_histogram.data[2] = 3;
    // The table is filled by hand because no fit has run; it shows that a copy carries the table
    // as well as the plain fields.
    ia.BuildLikelihoodTable(ia.likelihood_table, 88, 12);
    EXPECT_TRUE(CopyModel(b.get(), a.get()));
    const auto& ib = *static_cast<mcmcModelIntensity*>(b.get());
    EXPECT_EQ(ib.mean, 88.0);
    EXPECT_EQ(ib.variance, 12.0);
    EXPECT_EQ(ib.energy, 321.0);
    EXPECT_EQ(ib.cluster_histogram.rows, 3);
    EXPECT_EQ(ib.likelihood_table.count, 37);
    EXPECT_EQ(ib.likelihood_table.bins[5], ia.likelihood_table.bins[5]);

    d->energy = 7;
    // The types are 10 and 7. A refused copy has to leave the target as it was, which the energy
    // of 7 set just before makes visible.
    EXPECT_FALSE(CopyModel(d.get(), a.get()));
    EXPECT_EQ(d->energy, 7.0);
    EXPECT_FALSE(CopyModel(nullptr, a.get()));
    EXPECT_FALSE(CopyModel(b.get(), nullptr));
}

/// A fitted model of the type with a histogram of k cells.
ModelPtr Fitted(int type, int k)
{
    // The model keeps pointers to its inputs between calls, so these must live on after the
    // function returns. Each call refills the same objects, so a model returned earlier then
    // points at the newer data; callers should use only its fitted values.
    static mcmcImageFeatures f;
    static Matrix<int> labels;
    static tessel::test::FixedIntensitySpace space;
    SetGrey(f, 8, 8, [](int r, int c) { return 70.0 + 5 * r + 3 * c; });
    labels = MakeLabelMap(8, 8, [](int, int) { return 1; });
    std::vector<double> centres;
    // Centres are 40 apart, so k = 3 gives 60, 100 and 140, which spans the grey values 70 to 126
    // of the image.
    for (int i = 0; i < k; ++i) {
        centres.push_back(60.0 + 40 * i);
    }
    if (k > 0) {
        space.Setup(&f, centres);
    }
    ModelPtr m = Make(type);
    m->SetImage(&f);
    // Without centres the model gets no cluster space, which leaves its histogram empty and gives
    // the shortest record.
    m->SetInputs(&labels, 0, 7, 0, 7, k > 0 ? &space : nullptr, nullptr);
    m->EstimateMeans(1, 1);
    m->EstimateCovariances(1, 1);
    m->ComputeEnergies(1, 1);
    return m;
}

// Length of the part after the head and histogram. For type 7 the mean starts 24 bytes before the
// end and the variance 16; for type 10 the mean alone fills the 8 bytes. Other types fall into the
// 8-byte branch, so extend this before passing them.
int TailBytes(int type)
{
    return type == 7 ? 24 : 8;
}

TEST(mcmcModelRecord, SizesAndByteExactRoundTrips)
{
    for (int type : {7, 10}) {
        for (int k : {0, 3}) {
            if (type == 10 && k > 0) {
                continue;  // the delta model has no cluster space
            }
            SCOPED_TRACE(type * 100 + k);
            ModelPtr m = Fitted(type, k);
            ScratchFile file("record");
            {
                tessel::File f;
                ASSERT_TRUE(f.Open(file.Path(), tessel::File::Mode::Create));
                ASSERT_TRUE(m->Write(f));
            }
            const std::vector<std::uint8_t> bytes = file.Bytes();
            // The head takes 40 bytes plus 4 for each histogram cell. Type 7 with 3 cells gives 40
            // + 12 + 24 = 76 bytes, type 10 without cells 48.
            ASSERT_EQ(static_cast<int>(bytes.size()), 40 + 4 * k + TailBytes(type));
            EXPECT_EQ(m->HeadBytes(), 40 + 4 * k);
            EXPECT_EQ(tessel::LoadI32(bytes.data()), type);
            // After the type code come the row count at offset 4 and the column count at offset 8.
            EXPECT_EQ(tessel::LoadI32(bytes.data() + 4), k);
            EXPECT_EQ(tessel::LoadI32(bytes.data() + 8), k > 0 ? 1 : 0);

            tessel::File in;
            ASSERT_TRUE(in.Open(file.Path(), tessel::File::Mode::Read));
            std::int32_t code = 0;
            // The code has to be read before the model exists, and Read continues right behind it.
            // Calling Read at the start of the file would shift each field by 4 bytes.
            ASSERT_TRUE(in.ReadI32(code));
            ModelPtr back = Make(code);
            ASSERT_TRUE(back->Read(in));
            EXPECT_EQ(back->energy, m->energy);
            EXPECT_EQ(back->data_energy, m->data_energy);
            EXPECT_EQ(back->num_pixels, m->num_pixels);
            EXPECT_EQ(back->split_weight, m->split_weight);
            ScratchFile again("again");
            {
                tessel::File f;
                ASSERT_TRUE(f.Open(again.Path(), tessel::File::Mode::Create));
                ASSERT_TRUE(back->Write(f));
            }
            // Writing the restored model again compares the whole record, including fields that
            // the checks above do not name.
            EXPECT_EQ(again.Bytes(), bytes);
        }
    }
}

TEST(mcmcModelRecord, AnEmptyHistogramIsWrittenWithNoColumns)
{
    // A 0-row column still has one column as an object; the record says 0.
    ModelPtr m = Make(10);
    m->cluster_histogram.SetDimension(0, 1);
    ScratchFile file("empty");
    {
        tessel::File f;
        ASSERT_TRUE(f.Open(file.Path(), tessel::File::Mode::Create));
        ASSERT_TRUE(m->Write(f));
    }
    const auto bytes = file.Bytes();
    // 40 bytes of head and 8 of tail, with nothing for the histogram.
    ASSERT_EQ(bytes.size(), 48u);
    EXPECT_EQ(tessel::LoadI32(bytes.data() + 4), 0);
    EXPECT_EQ(tessel::LoadI32(bytes.data() + 8), 0);
}

TEST(mcmcModelRecord, MalformedRecordsAreRejectedAndLeaveTheModel)
{
    ModelPtr source = Fitted(7, 3);
    ScratchFile file("good");
    {
        tessel::File f;
        ASSERT_TRUE(f.Open(file.Path(), tessel::File::Mode::Create));
        ASSERT_TRUE(source->Write(f));
    }
    const std::vector<std::uint8_t> good = file.Bytes();
    // Returns a changed copy, so that each case differs from the good record in a single count.
    auto with_i32 = [&](std::size_t offset, std::int32_t v) {
        auto b = good;
        tessel::StoreI32(b.data() + offset, v);
        return b;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool accepted;
    };
    std::vector<Case> cases = {
        {"huge histogram", with_i32(4, 1 << 30), false},
        {"histogram just over the bound", with_i32(4, tessel::kMaxRecordHistogram + 1), false},
        {"two columns", with_i32(8, 2), false},
        {"column count huge", with_i32(8, 0x7fffffff), false},
        {"both sizes negative", with_i32(4, -1), true},
        {"the good record", good, true},
    };
    // The good record has 76 bytes, so the cuts fall at 4, 9, 14 and so on up to 74. Starting at 4
    // keeps the type code whole, which makes the failure come from the model's Read and not from
    // the code before it.
    for (std::size_t cut = 4; cut < good.size(); cut += 5) {
        cases.push_back(
            {"truncated", std::vector<std::uint8_t>(good.begin(), good.begin() + cut), false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        file.SetBytes(c.bytes);
        tessel::File in;
        ASSERT_TRUE(in.Open(file.Path(), tessel::File::Mode::Read));
        std::int32_t code = 0;
        if (!in.ReadI32(code)) {
            continue;
        }
        auto target = Make(7);
        auto& t = *static_cast<mcmcModelIntensity*>(target.get());
        // Marker values that a rejected record must not replace. They show that Read checks the
        // whole record before it stores the mean or the energy.
        t.mean = -5;
        t.energy = -6;
        const bool ok = t.Read(in);
        EXPECT_EQ(ok, c.accepted);
        if (!ok) {
            EXPECT_EQ(t.mean, -5.0);
            EXPECT_EQ(t.energy, -6.0);
            EXPECT_EQ(t.cluster_histogram.rows * t.cluster_histogram.cols, 0);
        }
    }
}

TEST(mcmcModelRecord, GreyRecordsWhoseParametersAreNotNumbersAreRejected)
{
    // Little-endian float64 at offset `at` of a record.
    auto with_f64 = [](std::vector<std::uint8_t> b, std::size_t at, double v) {
        // Copies the bits of v into an integer and writes them by shifts, lowest byte first, so
        // the result does not depend on the byte order of the host.
        std::uint64_t u = 0;
        std::memcpy(&u, &v, sizeof u);
        for (int i = 0; i < 8; ++i) {
            b[at + i] = static_cast<std::uint8_t>(u >> (8 * i));
        }
        return b;
    };
    // Offsets count from the end because the head grows with the histogram while the tail of a
    // type keeps its length.
    const struct {
        int type;
        int from_end;  // the field's offset counted back from the record's end
        const char* field;
    } fields[] = {
        {7, 24, "mean"},  {7, 16, "variance"},  {10, 8, "mean"},
        {11, 24, "mean"}, {11, 16, "variance"},
    };
    for (const auto& field : fields) {
        ModelPtr source = Fitted(field.type, 3);
        ScratchFile file("not_a_number");
        {
            tessel::File f;
            ASSERT_TRUE(f.Open(file.Path(), tessel::File::Mode::Create));
            ASSERT_TRUE(source->Write(f));
        }
        const std::vector<std::uint8_t> good = file.Bytes();
        // Not a number and both infinities: a check for NaN alone would let the last two through.
        for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
            SCOPED_TRACE(::testing::Message() << field.type << " " << field.field << " " << bad);
            file.SetBytes(with_f64(good, good.size() - field.from_end, bad));
            tessel::File in;
            ASSERT_TRUE(in.Open(file.Path(), tessel::File::Mode::Read));
            std::int32_t code = 0;
            ASSERT_TRUE(in.ReadI32(code));
            ModelPtr target = Make(field.type);
            target->energy = -6;
            EXPECT_FALSE(target->Read(in));
            EXPECT_EQ(target->energy, -6.0);
        }
    }
}

TEST(mcmcModelServices, RegionHoldersWriteReadAndCopyThroughTheFactory)
{
    // Declared first and therefore destroyed last, so the services stay installed while the
    // holders below are used and destroyed.
    tessel::ScopedModelServices services(tessel::RegionModelServices());
    ModelPtr source = Fitted(10, 0);
    mcmcRegionModelHolder a;
    a.SetModel(source.get());
    ASSERT_NE(a.model, nullptr);
    // The holder keeps a copy of its own; source still belongs to its ModelPtr, and sharing the
    // pointer would free the model twice.
    EXPECT_NE(a.model, source.get());
    EXPECT_EQ(a.Energy(), source->energy);

    ScratchFile file("holder");
    {
        tessel::File f;
        ASSERT_TRUE(f.Open(file.Path(), tessel::File::Mode::Create));
        ASSERT_TRUE(a.Write(f));
    }
    mcmcRegionModelHolder b;
    {
        tessel::File f;
        ASSERT_TRUE(f.Open(file.Path(), tessel::File::Mode::Read));
        // b starts without a model, so Read has to create one from the type code in the file.
        ASSERT_TRUE(b.Read(f));
    }
    ASSERT_NE(b.model, nullptr);
    EXPECT_EQ(b.model->type, 10);
    EXPECT_EQ(static_cast<mcmcModelDelta*>(b.model)->mean,
              static_cast<mcmcModelDelta*>(source.get())->mean);

    mcmcRegionModelHolder c;
    c.CopyModel(a);
    ASSERT_NE(c.model, nullptr);
    EXPECT_EQ(c.model->type, 10);
    EXPECT_EQ(c.DataEnergy(), a.DataEnergy());
}

TEST(mcmcRegionModel, FitToRegionsGivesEachGroupItsComponent)
{
    tessel::ScopedModelServices services(tessel::RegionModelServices());
    mcmcImageFeatures f;
    SetGrey(f, 12, 12, [](int r, int c) { return c < 6 ? 50.0 + (r % 3) : 160.0 + (c % 4); });
    tessel::test::FixedIntensitySpace space;
    space.Setup(&f, {50, 160});

    mcmcLayerRegion partition;
    partition.rows = 12;
    partition.cols = 12;
    const int r1 = partition.NewRegion();
    const int r2 = partition.NewRegion();
    const int r3 = partition.NewRegion();
    // The link is made in both directions, so that each of the two regions names the other as its
    // sibling.
    partition.Region(r1)->AddSibling(r3);
    partition.Region(r3)->AddSibling(r1);
    // Current models that place region 1 in the dark cluster and region 2 in the bright one.
    for (int id : {r1, r2, r3}) {
        // Lives for one pass of the loop only. This relies on SetModel taking a copy, as the
        // holder test above checks.
        mcmcModelIntensity current;
        current.mean = id == r2 ? 170 : 40;
        partition.Region(id)->SetModel(&current);
    }
    // Region 1 with its sibling 3 is the left half, region 2 the right half.
    Matrix<int> labels = MakeLabelMap(12, 12, [](int, int c) { return c < 6 ? 1 : 2; });

    ModelPtr t = Make(7);
    t->SetImage(&f);
    // The position in this list decides the label: ids[i] is fitted on the pixels labelled i + 1.
    // Region 3 is not listed and gets its model through its sibling, region 1.
    const int ids[2] = {r1, r2};
    t->FitToRegions(ids, 2, &partition, &space, &labels, nullptr);

    mcmcModelIntensity single;
    single.SetImage(&f);
    // Fits each label alone as the reference. Both members of the first group must hold the result
    // for label 1, and region 2 the result for label 2.
    for (int i = 0; i < 2; ++i) {
        single.SetInputs(&labels, 0, 11, 0, 11, &space, nullptr);
        single.EstimateMeans(i + 1, 1);
        single.EstimateCovariances(i + 1, 1);
        single.ComputeEnergies(i + 1, 1);
        for (int id : i == 0 ? std::vector<int>{r1, r3} : std::vector<int>{r2}) {
            SCOPED_TRACE(id);
            const auto* held = static_cast<const mcmcModelIntensity*>(partition.Region(id)->model);
            ASSERT_NE(held, nullptr);
            EXPECT_EQ(held->energy, single.energy);
            EXPECT_EQ(held->num_pixels, single.num_pixels);
            EXPECT_NEAR(held->mean, single.mean, 1e-12);
        }
        // After the call the fitting model itself holds the result of the first group.
        if (i == 0) {
            EXPECT_EQ(t->energy, single.energy);
        }
    }
}

/// Every field a sampler holds, the tables by size and contents.
std::vector<double> SamplerFields(const DiscretePdfGaussian& s)
{
    // Flattens the sampler into one vector so that a single comparison covers it. The table sizes
    // come before the contents, which keeps tables of different shape from looking equal when
    // their values happen to line up.
    std::vector<double> out = {static_cast<double>(s.count),
                               s.x_min,
                               s.d,
                               s.resolution,
                               static_cast<double>(s.rng.seed),
                               s.rng.last,
                               s.mean,
                               s.sigma,
                               static_cast<double>(s.bins.rows),
                               static_cast<double>(s.bins.cols),
                               static_cast<double>(s.table.rows),
                               static_cast<double>(s.table.cols)};
    out.insert(out.end(), s.bins.data, s.bins.data + s.bins.rows * s.bins.cols);
    out.insert(out.end(), s.table.data, s.table.data + s.table.rows * s.table.cols);
    return out;
}

// Samplers drawn for several models in turn and handed over later, in any order, hold what
// new samplers made in turn hold, whatever the targets held; the draws are those of making
// them, and nothing is handed over twice or where nothing was drawn.
TEST(mcmcModelFactory, FreshSamplersDrawnInTurnAndGivenLaterAreNewSamplersMadeInTurn)
{
    struct Case {
        std::vector<int> taken;  // models drawn for, in turn
        std::vector<int> given;  // then handed over, in turn
    };
    // The cases cover a single model, another order of handing over, models taken out of index
    // order, and one that is drawn for but not handed over.
    const Case cases[] = {{{0}, {0}}, {{0, 1, 2}, {2, 0, 1}}, {{3, 1}, {1, 3}}, {{0, 1}, {1}}};
    for (const Case& k : cases) {
        // What new samplers made in turn hold, and the draw after them.
        SeedRandom(404);
        std::vector<std::vector<double>> made(8);
        for (int i : k.taken) {
            // Each model owns three samplers, and each of them draws from the global generator
            // when it is constructed, so this nesting fixes the expected order of draws.
            for (int s = 0; s < 3; ++s) {
                const DiscretePdfGaussian fresh;
                // A zero marks the start of each sampler; the vector built from the handed-over
                // samplers uses the same mark.
                made[static_cast<std::size_t>(i)].push_back(0);
                for (double f : SamplerFields(fresh)) {
                    made[static_cast<std::size_t>(i)].push_back(f);
                }
            }
        }
        const int next = RandomInt();

        SeedRandom(404);
        tessel::FreshSamplerDraws draws;
        for (int i : k.taken) {
            draws.Take(i);
        }
        // An equal next number shows that Take used up as many draws as the constructors did. This
        // must come before the targets are built, because constructing their samplers draws too.
        EXPECT_EQ(RandomInt(), next);
        // Targets that have lived: bins, tables and generators of their own.
        struct Target {
            DiscretePdfGaussian samplers[3];
        };
        std::vector<Target> targets(k.given.size());
        for (Target& target : targets) {
            for (int s = 0; s < 3; ++s) {
                target.samplers[s].Set(10.0 * s, 2.0 + s, 0.5);
                target.samplers[s].rng.seed = 17;
            }
        }
        // Looks at the first number after this seed and then seeds again. If Give drew anything,
        // the check after the loop would see a later number.
        SeedRandom(9);
        const int untouched = RandomInt();
        SeedRandom(9);
        for (std::size_t g = 0; g < k.given.size(); ++g) {
            const int i = k.given[g];
            // A reference to the whole array, so that its length of three stays part of the type.
            DiscretePdfGaussian(&target)[3] = targets[g].samplers;
            ASSERT_TRUE(draws.Give(i, target)) << i;
            std::vector<double> held;
            for (const DiscretePdfGaussian& t : target) {
                held.push_back(0);
                for (double f : SamplerFields(t)) {
                    held.push_back(f);
                }
            }
            EXPECT_EQ(held, made[static_cast<std::size_t>(i)]) << i;
            // The first call used up the stored draws, so a second one for the same model has to
            // be refused.
            EXPECT_FALSE(draws.Give(i, target)) << "given twice " << i;
        }
        EXPECT_EQ(RandomInt(), untouched) << "handing over draws nothing";
        DiscretePdfGaussian spare[3];
        spare[1].Set(0, 1, 0.5);
        const std::vector<double> before = SamplerFields(spare[1]);
        // Index 7 is not taken in the cases above and -1 is no index; both must be refused without
        // changing the sampler.
        EXPECT_FALSE(draws.Give(7, spare));
        EXPECT_FALSE(draws.Give(-1, spare));
        EXPECT_EQ(SamplerFields(spare[1]), before);
    }
}

}  // namespace
