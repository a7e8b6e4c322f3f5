// report.html: the run for people to look at. One file, no network: inline CSS and
// SVG, the frames as data URIs and one short script for the frame player.
#include "Svg.h"
#include "Views.h"

#include "Simulator/Core/Png.h"

#include <algorithm>
#include <set>

namespace boardsim {

namespace {

using svg::Escape;

// ReportHtml turns one finished RunModel into a single HTML string. Each section builder reads the
// model and returns a complete section, and several return an empty string when their data is
// absent, so the caller can simply concatenate the results. Charts are filled as plain data and
// drawn by svg::Render; tables are assembled from Cell and Num. The script at the end of the page
// finds its elements through the ids, classes and data attributes the builders write, such as
// player, film and data-delay, so markup, style and script must change together.
const char kStyle[] = R"CSS(
body { font: 14px/1.4 system-ui, sans-serif; margin: 0 auto; max-width: 1000px; padding: 0 16px 40px; color: #222; }
h1 { font-size: 22px; margin: 18px 0 4px; }
h2 { font-size: 17px; margin: 26px 0 8px; border-bottom: 1px solid #ccc; padding-bottom: 3px; }
h3 { font-size: 14px; margin: 14px 0 6px; }
.meta { color: #555; }
table { border-collapse: collapse; margin: 6px 0; }
th, td { border: 1px solid #ddd; padding: 3px 8px; text-align: left; font-variant-numeric: tabular-nums; }
th { background: #f3f3f3; }
td.num { text-align: right; }
.ok { color: #1a7f37; }
.bad { color: #b42318; font-weight: 600; }
.differs { background: #fff1c2; font-weight: 600; }
.phase { display: inline-block; vertical-align: top; margin: 0 14px 10px 0; }
section.faults { border: 2px solid #b42318; background: #fff5f4; padding: 4px 14px 10px; border-radius: 6px; }
svg.plot { display: block; margin: 6px 0; font-size: 11px; }
svg .grid { stroke: #e6e6e6; }
svg .frame { fill: none; stroke: #999; }
svg .tick, svg .legend { fill: #333; }
svg .axis { fill: #333; font-size: 12px; }
.film { display: flex; flex-wrap: wrap; gap: 8px; }
.film figure { margin: 0; text-align: center; font-size: 12px; color: #555; }
.film img { display: block; border: 2px solid transparent; image-rendering: pixelated; }
.film img.current { border-color: #1f77b4; }
.player img { border: 1px solid #999; image-rendering: pixelated; }
button { font: inherit; margin-right: 6px; }
details { margin: 6px 0; }
)CSS";

// The frame player and the page's self-check. The self-check (the numbers a browser
// test compares with report.json) is written into #selftest whenever it changes.
const char kScript[] = R"JS(
(function () {
  var errors = [];
  window.addEventListener('error', function (e) {
    errors.push(e.message || ('cannot load ' + ((e.target && (e.target.src || e.target.href)) || 'a resource')));
    report();
  }, true);
  var strip = Array.prototype.slice.call(document.querySelectorAll('.film img'));
  var player = document.getElementById('player');
  var shown = document.getElementById('player-frame');
  var index = 0, steps = 0, timer = null;
  function show(i) {
    index = i;
    if (player && strip.length) {
      player.src = strip[i].src;
      strip.forEach(function (img, k) { img.classList.toggle('current', k === i); });
      shown.textContent = String(i + 1);
    }
  }
  function step() {
    if (!strip.length) return;
    steps++;
    show((index + 1) % strip.length);
    report();
  }
  function play() {
    if (timer !== null || !strip.length) return;
    var tick = function () {
      var delay = Number(strip[index].dataset.delay) || 100;
      timer = setTimeout(function () { step(); tick(); }, delay);
    };
    tick();
  }
  function pause() { if (timer !== null) { clearTimeout(timer); timer = null; } }
  var b;
  if ((b = document.getElementById('play'))) b.onclick = function () { timer === null ? play() : pause(); };
  if ((b = document.getElementById('step'))) b.onclick = function () { pause(); step(); };
  function report() {
    var plots = {};
    document.querySelectorAll('svg[data-plot]').forEach(function (svg) {
      var counts = {};
      svg.querySelectorAll('polyline[data-series]').forEach(function (p) { counts[p.dataset.series] = p.points.numberOfItems; });
      svg.querySelectorAll('polygon[data-series]').forEach(function (p) { counts[p.dataset.series] = p.points.numberOfItems / 2; });
      svg.querySelectorAll('g[data-series]').forEach(function (g) { counts[g.dataset.series] = g.querySelectorAll('circle').length; });
      var bars = svg.querySelectorAll('g[data-bar]');
      if (bars.length) { counts.bars = bars.length; counts.segments = svg.querySelectorAll('rect[data-key]').length; }
      plots[svg.dataset.plot] = counts;
    });
    var sections = Array.prototype.map.call(document.querySelectorAll('main > section'), function (s) { return s.id; });
    document.getElementById('selftest').textContent = JSON.stringify({
      plots: plots, sections: sections, frames: strip.length, playerSteps: steps, playerFrame: index + 1, errors: errors
    });
  }
  show(0);
  report();
  play();
})();
)JS";

// Packs up to three bytes into 24 bits and emits four characters of 6 bits each. Missing bytes
// count as zero bits and their characters become '='. The single byte 0x4D gives the chunk
// 0x4D0000, indices 19 and 16, and so "TQ==". Empty input gives an empty string.
std::string Base64(const std::vector<uint8_t> &Bytes) {
  static const char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string Out;
  // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  Out.reserve((Bytes.size() + 2) / 3 * 4);
  for (size_t I = 0; I < Bytes.size(); I += 3) {
    uint32_t Chunk = (uint32_t)Bytes[I] << 16;
    if (I + 1 < Bytes.size()) Chunk |= (uint32_t)Bytes[I + 1] << 8;
    if (I + 2 < Bytes.size()) Chunk |= Bytes[I + 2];
    Out += Alphabet[(Chunk >> 18) & 63];
    Out += Alphabet[(Chunk >> 12) & 63];
    Out += I + 1 < Bytes.size() ? Alphabet[(Chunk >> 6) & 63] : '=';
    Out += I + 2 < Bytes.size() ? Alphabet[Chunk & 63] : '=';
  }
  return Out;
}

// Text is escaped here, so callers pass it raw; escaping it beforehand would show the entities on
// the page. Class goes into the attribute unchanged and must be a plain class name.
std::string Cell(const std::string &Text, const std::string &Class = {}) {
  return Class.empty() ? "<td>" + Escape(Text) + "</td>" : "<td class=\"" + Class + "\">" + Escape(Text) + "</td>";
}

std::string Num(uint64_t Value) { return "<td class=\"num\">" + std::to_string(Value) + "</td>"; }

// Title is escaped, but Body is inserted as it is and must already be valid HTML. The script
// reports the ids of the sections directly under main, so an Id is also part of the self-check's
// output.
std::string Section(const std::string &Id, const std::string &Title, const std::string &Body,
                    const std::string &Class = {}) {
  return "<section id=\"" + Id + "\"" + (Class.empty() ? "" : " class=\"" + Class + "\"") + "><h2>" +
         Escape(Title) + "</h2>\n" + Body + "</section>\n";
}

// Looks the key up in a short table and returns an unknown key unchanged, so a phase without an
// entry here still appears under its own name. The result is plain text, which the HTML builders
// must still escape.
std::string PhaseTitle(const std::string &Phase) {
  static const std::pair<const char *, const char *> Titles[] = {
      {"pei-rtc-loss", "PEI (RTC power lost)"}, {"pei", "PEI"}, {"pei-consumer", "PEI consumer"},
      {"dxe", "DXE"}, {"consumer", "DXE consumer"}, {"ready-to-boot", "Ready to boot"},
      {"smi", "Periodic SMIs"}, {"sleep", "Sleep entries"}, {"s3-resume", "S3 resume: PEI"},
      {"s3-replay", "S3 resume: boot script"}};
  for (const auto &[Key, Title] : Titles) {
    if (Phase == Key) {
      return Title;
    }
  }
  return Phase;
}

// Gathers the different kinds of trouble into one section of titled lists. Entries are collected
// as plain text first and escaped once, inside List.
std::string Faults(const RunModel &M) {
  std::string Body;
  if (!M.BootCompleted) {
    Body += "<p class=\"bad\">The board kept resetting in PEI; the boot never reached DXE.</p>\n";
  }
  auto List = [&](const std::string &Title, const std::vector<std::string> &Items) {
    // An empty list leaves no trace, not even its heading, so the section shows only the kinds of
    // fault that occurred.
    if (Items.empty()) {
      return;
    }
    Body += "<h3>" + Escape(Title) + "</h3><ul>";
    for (const std::string &Item : Items) {
      Body += "<li>" + Escape(Item) + "</li>";
    }
    Body += "</ul>\n";
  };
  List("Injected by the scenario", M.InjectedFaults());
  std::vector<std::string> Failed;
  for (const ModuleOutcome *O : M.FailedModules()) {
    // A module that ran is explained by the status its entry point returned; one that did not run
    // has no such status, so its note is shown instead.
    Failed.push_back(O->Module + " (" + PhaseTitle(O->Phase) + "): " +
                     (O->Ran ? "entry returned " + StatusText(O->Status) : "not run: " + O->Note));
  }
  List("Modules that failed", Failed);
  std::vector<std::string> Waiting;
  for (const NotDispatchedModule &N : M.NotDispatched) {
    Waiting.push_back(N.Module + " (" + PhaseTitle(N.Phase) + "): " + N.Reason);
  }
  List("Modules not dispatched", Waiting);
  List("Files of the flash image left out", M.FlashProblems);
  std::vector<std::string> Calls;
  for (const auto *Consumer : {&M.PeiConsumer, &M.DxeConsumer}) {
    for (const CallRecord &C : *Consumer) {
      // In a 64-bit EFI status the top bit marks an error. 0x8000000000000002 is listed, while
      // success (0) and warnings, which have the bit clear, are not.
      if ((C.Status >> 63) != 0) {
        Calls.push_back(C.Call + " returned " + StatusText(C.Status));
      }
    }
  }
  List("Calls that failed", Calls);
  List("Emulated image runs stopped by a fault", M.ImageFaults);
  List("Pool errors", M.DxePoolErrors);
  List("TPL errors", M.DxeTplErrors);
  return Section("faults", "Faults and failures", Body, "faults");
}

// Makes one table per phase, in the order in which the phases first occur in M.Modules. The list
// is searched before each insertion because modules of one phase need not be adjacent, and sorting
// would lose the order of the run.
std::string Phases(const RunModel &M) {
  std::vector<std::string> Order;
  for (const ModuleOutcome &O : M.Modules) {
    if (std::find(Order.begin(), Order.end(), O.Phase) == Order.end()) {
      Order.push_back(O.Phase);
    }
  }
  std::string Body;
  for (const std::string &Phase : Order) {
    Body += "<div class=\"phase\"><h3>" + Escape(PhaseTitle(Phase)) +
            "</h3><table><tr><th>Module</th><th>Entry point</th><th>Note</th></tr>\n";
    for (const ModuleOutcome &O : M.Modules) {
      if (O.Phase == Phase) {
        // The text depends on Ran and the colour on Failed(), so the two are decided separately.
        Body += "<tr>" + Cell(O.Module) +
                Cell(O.Ran ? StatusText(O.Status) : "not run", O.Failed() ? "bad" : "ok") + Cell(O.Note) +
                "</tr>\n";
      }
    }
    // Modules that were never dispatched follow the others of their phase, with the reason in the
    // note column.
    for (const NotDispatchedModule &N : M.NotDispatched) {
      if (N.Phase == Phase) {
        Body += "<tr>" + Cell(N.Module) + Cell("not dispatched", "bad") + Cell(N.Reason) + "</tr>\n";
      }
    }
    Body += "</table></div>\n";
  }
  return Section("phases", "Phases and modules", Body);
}

std::string Sensors(const RunModel &M) {
  // The section stays in the page with a sentence in place of the table, so a reader can tell a
  // missing protocol from a missing section.
  if (!M.HwMonitorInstalled) {
    return Section("sensors", "Sensors", "<p>No hardware-monitor protocol was installed.</p>\n");
  }
  std::string Body = "<table><tr><th>Sensor</th><th>Value</th><th>Unit</th><th>Status</th></tr>\n";
  for (const SensorReading &R : M.Sensors) {
    // The value is printed whatever the status says; a status with the error bit set is only
    // marked as bad beside it.
    Body += "<tr>" + Cell(R.Sensor) + Num(R.Value) + Cell(R.Unit) +
            Cell(StatusText(R.Status), (R.Status >> 63) ? "bad" : "") + "</tr>\n";
  }
  return Section("sensors", "Sensors (read through HW_MONITOR_PROTOCOL)", Body + "</table>\n");
}

// Draws temperature, limit and band over the SMI number and repeats the same rows in a collapsed
// table. One pass over M.Thermal fills the series, so their points share the same x values.
std::string Thermal(const RunModel &M) {
  svg::LinePlot Plot;
  Plot.Id = "thermal";
  Plot.XLabel = "periodic SMI";
  Plot.YLabel = "°C (register value)";
  svg::Band Band{"band T..T+N", "#2ca02c", {}, {}, {}};
  svg::Series Temperature{"temperature", svg::Palette(0), {}, true};
  svg::Series Limit{"limit", svg::Palette(1), {}, true};
  svg::Series Updates{"updates", "#000", {}, false};
  for (const ThermalRow &R : M.Thermal) {
    Band.X.push_back(R.Smi);
    Band.Lower.push_back(R.Temperature);
    // The band reaches from the temperature up to the temperature plus the row's band width: 50
    // with a band of 5 shades 50 to 55.
    Band.Upper.push_back(R.Temperature + R.Band);
    Temperature.Points.emplace_back(R.Smi, R.Temperature);
    Limit.Points.emplace_back(R.Smi, R.LimitAfter);
    // Marks sit on the limit after the SMI, so they fall on the limit line, and only for rows that
    // count as updated.
    if (R.Updated()) {
      Updates.Points.emplace_back(R.Smi, R.LimitAfter);
    }
  }
  // The braces copy the series, so this has to come after the loop; points added to the locals
  // later would not reach the plot.
  Plot.Bands = {Band};
  Plot.Lines = {Temperature, Limit};
  Plot.Marks = {Updates};
  std::string Body = "<p>The thermal guard's limit after each periodic SMI, against the temperature it read; "
                     "circled: the SMIs that rewrote the limit.</p>\n" + svg::Render(Plot);
  Body += "<details><summary>Table</summary><table><tr><th>SMI</th><th>Temperature</th><th>Limit before</th>"
          "<th>Limit after</th><th>Band</th><th>Port 0x80</th></tr>\n";
  for (const ThermalRow &R : M.Thermal) {
    // The limit cell is written by hand because it needs the num class and sometimes differs as
    // well, and Num takes no class. A row without a POST code shows a dash.
    Body += "<tr>" + Num(R.Smi) + Num(R.Temperature) + Num(R.LimitBefore) +
            "<td class=\"num" + std::string(R.Updated() ? " differs" : "") + "\">" + std::to_string(R.LimitAfter) +
            "</td>" + Num(R.Band) + Cell(R.PostCode ? Hex(*R.PostCode, 2) : "-") + "</tr>\n";
  }
  Body += "</table></details>\n";
  // The sentence is put in front of the chart and table rather than replacing them, since the rows
  // are still reported without a monitor.
  if (!M.HwMonitorPresent) {
    Body = "<p>No hardware monitor on this board.</p>\n" + Body;
  }
  return Section("thermal", "Thermal guard over the periodic SMIs", Body);
}

// Plots the two programmed curves and lists their registers and values. Returns an empty string if
// the model holds no fan-control state.
std::string FanCurves(const RunModel &M) {
  if (!M.FanControl) {
    return {};
  }
  const FanControlState &F = *M.FanControl;
  svg::LinePlot Plot;
  Plot.Id = "fans";
  Plot.XLabel = "curve point";
  Plot.YLabel = "register value";
  // The axis is fixed to the full range of a byte, so curves from different runs can be compared
  // by eye.
  Plot.YMin = 0;
  Plot.YMax = 255;
  std::string Table = "<table><tr><th>Fan</th><th>Registers, in curve order</th><th>Values</th></tr>\n";
  for (unsigned Fan = 1; Fan <= 2; Fan++) {
    std::vector<uint8_t> Curve = F.Curve(Fan);
    // Fans are numbered from 1, so this picks palette entries 2 and 3.
    svg::Series S{"fan " + std::to_string(Fan), svg::Palette(Fan + 1), {}, true};
    std::string Values;
    for (size_t I = 0; I < Curve.size(); I++) {
      // Points are numbered from 1 on the x axis, while the vector starts at 0.
      S.Points.emplace_back((double)(I + 1), Curve[I]);
      Values += Hex(Curve[I], 2) + " ";
    }
    Plot.Lines.push_back(S);
    // Block is the first hex digit of the register number, and the last digit is appended to it.
    // For fan 1 the label is "0xA9..0xA6, 0xAE..0xAA" when the first groups were written,
    // otherwise only "0xAE..0xAA". Both ranges run downwards because the column follows curve
    // order.
    std::string Block = Fan == 1 ? "0xA" : "0xB";
    Table += "<tr>" + Cell(std::to_string(Fan)) +
             Cell(F.FirstGroupsWritten() ? Block + "9.." + Block + "6, " + Block + "E.." + Block + "A"
                                         : Block + "E.." + Block + "A") +
             Cell(Values) + "</tr>\n";
  }
  // With two-digit arguments the text takes 41 characters and a terminator; snprintf would cut off
  // anything beyond the buffer.
  char Args[96];
  std::snprintf(Args, sizeof Args, "ProgramFanControl(0x%02X, 0x%02X, 0x%02X, 0x%02X)", F.Arguments[0],
                F.Arguments[1], F.Arguments[2], F.Arguments[3]);
  std::string Body = "<p>The two curves " + Escape(Args) + " programmed" +
                     (F.FirstGroupsWritten() ? "" : " (Start 0x23: only the second groups)") + ".</p>\n";
  return Section("fans", "Fan-control curves", Body + svg::Render(Plot) + Table + "</table>\n");
}

// Works in two passes. The first collects the chart keys and the module names in order of first
// appearance; the second walks every phase for each module, building its bar and its table row
// together.
std::string Accesses(const RunModel &M) {
  svg::BarChart Chart;
  Chart.Id = "accesses";
  Chart.ValueLabel = "hardware accesses";
  std::vector<std::string> Modules;
  for (size_t P = 0; P < M.AccessesByPhase.size(); P++) {
    // Keys are added in the order of AccessesByPhase. The bar parts below follow the same order,
    // which is what ties a part to its phase and colour.
    Chart.Keys.emplace_back(PhaseTitle(M.AccessesByPhase[P].first), svg::Palette(P));
    for (const auto &[Module, Count] : M.AccessesByPhase[P].second) {
      if (std::find(Modules.begin(), Modules.end(), Module) == Modules.end()) {
        Modules.push_back(Module);
      }
    }
  }
  std::string Table = "<details><summary>Table</summary><table><tr><th>Module</th>";
  for (const auto &[Phase, PerModule] : M.AccessesByPhase) {
    Table += "<th>" + Escape(PhaseTitle(Phase)) + "</th>";
  }
  Table += "</tr>\n";
  for (const std::string &Module : Modules) {
    svg::BarChart::Bar Bar{Module, {}};
    Table += "<tr>" + Cell(Module);
    for (const auto &[Phase, PerModule] : M.AccessesByPhase) {
      auto It = PerModule.find(Module);
      // A module without accesses in a phase still gets a part of 0, as leaving it out would shift
      // the later parts to the wrong phases. Only the table cell is left blank.
      size_t Count = It == PerModule.end() ? 0 : It->second;
      Bar.Parts.push_back((double)Count);
      Table += Count ? Num(Count) : "<td></td>";
    }
    Table += "</tr>\n";
    Chart.Bars.push_back(Bar);
  }
  Table += "</table></details>\n";
  return Section("accesses", "Hardware accesses per module and phase",
                 "<p>" + std::to_string(M.HardwareAccesses) + " accesses in all.</p>\n" + svg::Render(Chart) + Table);
}

// Writes the totals, the frame player and a strip with one image per frame. The strip is also the
// player's data: the script copies the src of its images and reads their data-delay.
std::string Animation(const RunModel &M) {
  const AnimationSummary &A = M.Animation;
  std::string Body = "<p>" + std::to_string(A.FramesShown) + " frames shown at (100, 100) over " +
                     std::to_string(A.Passes) + " passes and " + std::to_string(A.KeyPolls) + " key polls" +
                     (A.KeyForced ? " (the simulation pressed the key)" : "") + ".</p>\n";
  // The return also protects the use of FirstPass[0] below. The script copes with the missing
  // player, because it checks for the element and for an empty strip.
  if (M.FirstPass.empty()) {
    return Section("animation", "Boot animation", Body);
  }
  // The player image has no src of its own; the script sets it from the first strip image on
  // loading. Its size comes from the first frame, so a frame of another size would be scaled to
  // it.
  Body += "<div class=\"player\"><img id=\"player\" alt=\"frame player\" width=\"" +
          std::to_string(M.FirstPass[0].Width) + "\" height=\"" + std::to_string(M.FirstPass[0].Height) +
          "\"><div><button id=\"play\">play / pause</button><button id=\"step\">step</button> frame "
          "<span id=\"player-frame\">1</span> of " + std::to_string(M.FirstPass.size()) + "</div></div>\n";
  Body += "<h3>The frames of one pass</h3><div class=\"film\">\n";
  for (size_t I = 0; I < M.FirstPass.size(); I++) {
    const ShownFrame &F = M.FirstPass[I];
    // The strip shows frames at half size, rounded down (101 becomes 50), but embeds all their
    // pixels, so the player can show the same data at full size. A delay of 0 is captioned "no
    // delay", while the script falls back to 100 ms for it.
    Body += "<figure><img alt=\"frame " + std::to_string(I + 1) + "\" data-delay=\"" + std::to_string(F.DelayMs) +
            "\" width=\"" + std::to_string(F.Width / 2) + "\" height=\"" + std::to_string(F.Height / 2) +
            "\" src=\"data:image/png;base64," + Base64(sim::EncodePng(F.Width, F.Height, F.Pixels)) +
            "\"><figcaption>" + std::to_string(I + 1) + ": " +
            (F.DelayMs ? std::to_string(F.DelayMs) + " ms" : "no delay") + "</figcaption></figure>\n";
  }
  return Section("animation", "Boot animation", Body + "</div>\n");
}

// Compares the storage functions before suspend with those after resume, register by register.
// Returns an empty string if the run had no S3 cycle.
std::string StorageS3Table(const RunModel &M) {
  if (!M.S3) {
    return {};
  }
  std::string Body = "<p>" + std::to_string(M.S3->Replayed) +
                     " boot-script entries replayed; registers that differ after resume are marked.</p>\n";
  // Functions are paired by position, and so are the registers inside them. Both loops stop at the
  // shorter list, so an unequal snapshot cannot be read past its end.
  for (size_t F = 0; F < M.S3->BeforeSuspend.size() && F < M.S3->AfterResume.size(); F++) {
    const StorageFunctionState &Before = M.S3->BeforeSuspend[F], &After = M.S3->AfterResume[F];
    if (!Before.Present) {
      continue;
    }
    Body += "<h3>Function " + std::to_string(Before.Function) +
            "</h3><table><tr><th>Register</th><th>Before suspend</th><th>After resume</th></tr>\n";
    for (size_t R = 0; R < Before.Registers.size() && R < After.Registers.size(); R++) {
      // The displayed texts are compared, so two values differ exactly when the reader sees
      // different cells. The suffix in the last column repeats in words what the row colour says.
      bool Differs = Before.Registers[R].second != After.Registers[R].second;
      Body += std::string("<tr") + (Differs ? " class=\"differs\"" : "") + ">" + Cell(Before.Registers[R].first) +
              Cell(Before.Registers[R].second) + Cell(After.Registers[R].second + (Differs ? " (differs)" : "")) +
              "</tr>\n";
    }
    Body += "</table>\n";
  }
  return Section("s3", "Storage controller across S3", Body);
}

// Shows the snapshots as columns and the registers as rows, so a change over time reads from left
// to right. Returns an empty string without snapshots.
std::string PlatformStates(const RunModel &M) {
  if (M.Platform.empty()) {
    return {};
  }
  std::string Body = "<table><tr><th>Register</th>";
  for (const PlatformState &P : M.Platform) {
    Body += "<th>" + Escape(P.When) + "</th>";
  }
  Body += "</tr>\n";
  // Maps a table row to its register. Rows 0 to 2 index Up62 directly, and row 6 falls to the
  // default. The cases, Names and the loop bound of 7 have to be changed together.
  auto Value = [](const PlatformState &P, int Row) -> unsigned {
    switch (Row) {
    case 0: case 1: case 2: return P.Up62[Row];
    case 3: return P.Isl6;
    case 4: return P.GpioUseSelect;
    case 5: return P.GpioIoSelect;
    default: return P.GpioLevel;
    }
  };
  const char *Names[] = {"regulator 0x28 register 0", "regulator 0x28 register 1", "regulator 0x28 register 2",
                         "regulator 0x46 register 0", "GPIO use select (0x500)", "GPIO I/O select (0x504)",
                         "GPIO level (0x50C)"};
  for (int Row = 0; Row < 7; Row++) {
    Body += "<tr>" + Cell(Names[Row]);
    for (size_t I = 0; I < M.Platform.size(); I++) {
      // Each snapshot is compared with the one before it, not with the first, so the mark shows
      // where a change happened. Values 0x20, 0x20, 0xA0 mark only the third cell, and the first
      // column is never marked.
      bool Changed = I > 0 && Value(M.Platform[I], Row) != Value(M.Platform[I - 1], Row);
      Body += Cell(Hex(Value(M.Platform[I], Row), 2), Changed ? "differs" : "");
    }
    Body += "</tr>\n";
  }
  return Section("platform", "Regulators and GPIO", Body + "</table>\n");
}

// Gives one row per sleep entry, with both ports shown as the value before and after it. Returns
// an empty string when there were none.
std::string Sleep(const RunModel &M) {
  if (M.Sleep.empty()) {
    return {};
  }
  std::string Body = "<table><tr><th>State</th><th>Wake enable bit</th><th>Port 0x429</th><th>Port 0x421</th>"
                     "<th>Port accesses</th></tr>\n";
  for (const SleepRow &R : M.Sleep) {
    Body += "<tr>" + Cell("S" + std::to_string(R.State)) + Cell(R.WakeEnable ? "set" : "clear") +
            Cell(Hex(R.EnableBefore, 2) + " → " + Hex(R.EnablePort, 2)) +
            Cell(Hex(R.StatusBefore, 2) + " → " + Hex(R.StatusPort, 2)) + Num(R.PortAccesses) + "</tr>\n";
  }
  return Section("sleep", "Sleep-state entries", Body + "</table>\n");
}

// Condenses the erase into one sentence, including how many bytes changed outside the erased area.
// Returns an empty string if the model has no NVRAM state.
std::string Nvram(const RunModel &M) {
  if (!M.Nvram) {
    return {};
  }
  const NvramState &N = *M.Nvram;
  return Section("nvram", "NVRAM erase after RTC power loss",
                 "<p>" + Escape(N.Part) + ": " + std::to_string(N.ErasedBytes) + " of " +
                     std::to_string(N.AreaBytes) + " bytes erased at " + Hex(N.Base, 8) + "; " +
                     std::to_string(N.BytesChangedOutside) + " bytes outside changed; RTC power-failure bit " +
                     (N.RtcPowerFailureBit ? "still set" : "clear") + "; " + std::to_string(N.Resets) +
                     " reset(s).</p>\n");
}

std::string Instructions(const RunModel &M) {
  if (M.ImageCosts.empty()) {
    return {};
  }
  // One bar per image (its functions together, in the order the boot first called
  // them); the table below splits them by function.
  svg::BarChart Chart;
  Chart.Id = "instructions";
  Chart.ValueLabel = "instructions executed";
  Chart.LogScale = true; // the logo's decoding outweighs the rest by thousands
  Chart.Keys = {{"instructions", svg::Palette(0)}};
  std::string Table = "<details><summary>Per function</summary><table><tr><th>Image</th><th>Function</th>"
                      "<th>Calls</th><th>Instructions</th><th>Per call</th><th>Port accesses per call</th></tr>\n";
  for (const ImageCost &C : M.ImageCosts) {
    // Finds the bar this image already has. The costs need not be grouped by image, since every
    // row searches all the bars made so far.
    auto Bar = std::find_if(Chart.Bars.begin(), Chart.Bars.end(), [&](const auto &B) { return B.Label == C.Image; });
    if (Bar == Chart.Bars.end()) {
      // The new bar starts with one part of 0, so that Parts[0] exists for the addition below. The
      // iterator is taken again afterwards because push_back may move the elements.
      Chart.Bars.push_back({C.Image, {0}});
      Bar = std::prev(Chart.Bars.end());
    }
    Bar->Parts[0] += (double)C.Instructions;
    // The averages are integer divisions, so 1000 instructions in 3 calls show as 333. A function
    // with no calls shows 0 instead of dividing by zero.
    Table += "<tr>" + Cell(C.Image) + Cell(C.Function) + Num(C.Calls) + Num(C.Instructions) +
             Num(C.Calls ? C.Instructions / C.Calls : 0) + Num(C.Calls ? C.PortAccesses / C.Calls : 0) + "</tr>\n";
  }
  return Section("instructions", "Instructions per image (shipping images on the emulated processor)",
                 svg::Render(Chart) + Table + "</table></details>\n");
}

std::string Coverage(const RunModel &M) {
  if (M.Coverage.empty()) {
    return {};
  }
  auto Percent = [](uint64_t Part, uint64_t Whole) {
    // Rounds down, so 199 of 200 gives 99% and full coverage is not claimed early. A total of 0
    // gives a dash, which also avoids the division.
    return "<td class=\"num\">" + (Whole ? std::to_string(Part * 100 / Whole) + "%" : std::string("-")) + "</td>";
  };
  std::string Table = "<table><tr><th>Image</th><th>Lines run</th><th>Lines with code</th><th></th>"
                      "<th>Own lines run</th><th>Own lines</th><th></th><th>Functions run</th><th>Functions</th>"
                      "<th></th><th>Branches taken</th><th>Branches</th><th></th></tr>\n";
  for (const ImageCoverage &C : M.Coverage) {
    Table += "<tr>" + Cell(C.Module) + Num(C.LinesRun) + Num(C.Lines) + Percent(C.LinesRun, C.Lines) +
             Num(C.OwnLinesRun) + Num(C.OwnLines) + Percent(C.OwnLinesRun, C.OwnLines) + Num(C.FunctionsRun) +
             Num(C.Functions) + Percent(C.FunctionsRun, C.Functions) + Num(C.BranchesTaken) + Num(C.Branches) +
             Percent(C.BranchesTaken, C.Branches) + "</tr>\n";
  }
  return Section("coverage", "Source lines, functions and branches of the shipping images that ran in this boot",
                 "<p>Own lines: the module's own sources; lines with code: also the library code "
                 "linked into the image. Branches: two per conditional jump, taken and not taken.</p>\n" +
                     Table + "</table>\n");
}

} // namespace

// Puts the page together in reading order: faults first if there are any, then the phases, the
// measurements and the instruction and coverage tables. Builders without data add nothing.
std::string ReportHtml(const RunModel &M) {
  // The policy blocks everything except data: images and inline style and script, so a linked
  // stylesheet, font or remote image would not load. The charset is needed because the builders
  // write characters such as the degree sign and the arrow directly.
  std::string Out = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
                    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                    "img-src data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'\">\n"
                    "<title>boardsim report</title><style>" +
                    std::string(kStyle) + "</style></head><body>\n";
  Out += "<h1>boardsim: booted " + Escape(Booted(M)) + "</h1>\n<p class=\"meta\">" +
         std::to_string(M.Boots) +
         (M.Boots == 1 ? " boot" : " boots") + "; " + std::to_string(M.HardwareAccesses) +
         " hardware accesses.</p>\n<main>\n";
  if (M.HasFaults()) {
    Out += Faults(M);
  }
  Out += Phases(M);
  Out += Nvram(M);
  // If the boot never got past PEI, the sections on later stages are left out; the access counts
  // are kept, as PEI modules have them too.
  if (M.BootCompleted) {
    Out += Sensors(M) + Thermal(M) + FanCurves(M) + Accesses(M) + Animation(M) + StorageS3Table(M) +
           PlatformStates(M) + Sleep(M);
  } else {
    Out += Accesses(M);
  }
  Out += Instructions(M);
  Out += Coverage(M);
  // The script runs as soon as it is parsed and looks up its elements at once, so it must follow
  // the sections and the selftest element it writes to. Its text is inserted unescaped and must
  // not contain a closing script tag.
  Out += "</main>\n<pre id=\"selftest\" hidden></pre>\n<script>" + std::string(kScript) + "</script>\n</body></html>\n";
  return Out;
}

} // namespace boardsim
