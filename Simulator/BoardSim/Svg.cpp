/*
 * Builds SVG text for line plots and stacked bar charts by appending to one string. Each renderer
 * first finds the data's range, derives a mapping from values to pixels, then emits grid, data and
 * labels through that mapping. SVG paints in document order, so whatever is appended later covers
 * what came before; the grid therefore goes first. Coordinates and shown values are formatted by
 * one number helper, and names and labels pass through the escaper, while colours are inserted as
 * given.
 */
#include "Svg.h"

#include "Simulator/Core/Utf8.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace boardsim::svg {

namespace {

// Formats with one decimal and drops a trailing ".0", so 12.0 gives "12" and 12.34 gives "12.3". A
// small negative such as -0.04 rounds to "-0.0", is cut to "-0" and comes back as "0".
std::string Num(double Value) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "%.1f", Value);
  std::string S = Text;
  if (S.size() > 2 && S.compare(S.size() - 2, 2, ".0") == 0) {
    S.resize(S.size() - 2);
  }
  return S == "-0" ? "0" : S;
}

// Round steps (1, 2 or 5 times a power of ten) giving about five ticks.
std::vector<double> Ticks(double Low, double High, bool Integer) {
  // The floor on the span keeps log10 away from zero when Low equals High.
  double Span = std::max(High - Low, 1e-9);
  double Raw = Span / 5, Power = std::pow(10.0, std::floor(std::log10(Raw)));
  // For 0 to 23, Raw is 4.6 and Power 1, so the ratio 4.6 picks a step of 5 and the ticks are 0,
  // 5, 10, 15 and 20.
  double Step = Raw / Power < 1.5 ? Power : Raw / Power < 3.5 ? 2 * Power : Raw / Power < 7.5 ? 5 * Power : 10 * Power;
  // Steps of 1 or more are already whole numbers, so raising smaller ones to 1 is enough to keep
  // the ticks whole.
  if (Integer) {
    Step = std::max(Step, 1.0);
  }
  std::vector<double> Out;
  // Starts at the first multiple of Step not below Low. The small tolerance keeps a last tick that
  // repeated addition has pushed just past High, and the cap of 50 bounds the loop.
  for (double V = std::ceil(Low / Step) * Step; V <= High + Step * 1e-6 && Out.size() < 50; V += Step) {
    Out.push_back(V);
  }
  return Out;
}

// 1200 -> "1.2k", 3400000 -> "3.4M": axis labels that fit under a bar chart.
std::string Compact(double Value) {
  if (Value >= 1e6) {
    return Num(Value / 1e6) + "M";
  }
  // Thousands are shortened from 10000 up: 12000 becomes "12k", while 1200 stays "1200".
  if (Value >= 1e4) {
    return Num(Value / 1e3) + "k";
  }
  return Num(Value);
}

} // namespace

// Wraps around after the tenth colour, so index 10 gives the same colour as index 0.
const char *Palette(size_t Index) {
  static const char *const Colours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                        "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
  return Colours[Index % (sizeof Colours / sizeof Colours[0])];
}

// Both kinds of quote are replaced, so the result fits an attribute quoted either way. The
// replaced characters are all ASCII, so the bytes of a multi-byte UTF-8 character pass through
// unchanged.
std::string Escape(const std::string &Text) {
  std::string Out;
  for (char C : sim::ValidUtf8(Text)) {
    switch (C) {
    case '&': Out += "&amp;"; break;
    case '<': Out += "&lt;"; break;
    case '>': Out += "&gt;"; break;
    case '"': Out += "&quot;"; break;
    case '\'': Out += "&#39;"; break;
    default: Out += C;
    }
  }
  return Out;
}

// Draws bands, then lines, then marks, so a band never hides a line and marks stay on top. The
// right margin of 130 is where the legend goes.
std::string Render(const LinePlot &Plot) {
  const double Left = 56, Right = 130, Top = 14, Bottom = 44;
  const double W = Plot.Width - Left - Right, H = Plot.Height - Top - Bottom;
  // The limits start inverted, so the first point sets all four; if X0 is still above X1
  // afterwards, there was no point at all.
  double X0 = 1e300, X1 = -1e300, Y0 = 1e300, Y1 = -1e300;
  auto Grow = [&](double X, double Y) {
    X0 = std::min(X0, X), X1 = std::max(X1, X), Y0 = std::min(Y0, Y), Y1 = std::max(Y1, Y);
  };
  for (const auto *Group : {&Plot.Lines, &Plot.Marks}) {
    for (const Series &S : *Group) {
      for (const auto &[X, Y] : S.Points) {
        Grow(X, Y);
      }
    }
  }
  for (const Band &B : Plot.Bands) {
    // Stops at the shortest of the three arrays, as the drawing loop below does, so the range
    // covers just what is drawn.
    for (size_t I = 0; I < B.X.size() && I < B.Lower.size() && I < B.Upper.size(); I++) {
      Grow(B.X[I], B.Lower[I]);
      Grow(B.X[I], B.Upper[I]);
    }
  }
  if (X0 > X1) { // nothing to draw
    X0 = 0, X1 = 1, Y0 = 0, Y1 = 1;
  }
  // A fixed limit replaces the one found in the data, even where points lie outside it.
  Y0 = Plot.YMin.value_or(Y0);
  Y1 = Plot.YMax.value_or(Y1);
  if (!Plot.YMin) { // a margin below and above, so lines do not sit on the frame
    // The margin is 8% of the range but at least 1: 0 to 50 becomes -4 to 54. Setting YMin turns
    // it off at both ends.
    double Pad = std::max((Y1 - Y0) * 0.08, 1.0);
    Y0 -= Pad, Y1 += Pad;
  }
  // Px divides by X1 - X0, so a single x value is widened: 3 becomes 2 to 4, which puts the point
  // in the middle.
  if (X1 == X0) {
    X0 -= 1, X1 += 1;
  }
  if (Y1 == Y0) {
    Y0 -= 1, Y1 += 1;
  }
  auto Px = [&](double X) { return Left + (X - X0) / (X1 - X0) * W; };
  // SVG's y grows downward, so the value is subtracted from the bottom edge. At the default height
  // of 280, H is 222, Y0 lands at 236 and Y1 at 14.
  auto Py = [&](double Y) { return Top + H - (Y - Y0) / (Y1 - Y0) * H; };

  std::string Out = "<svg class=\"plot\" data-plot=\"" + Escape(Plot.Id) + "\" viewBox=\"0 0 " +
                    std::to_string(Plot.Width) + " " + std::to_string(Plot.Height) +
                    "\" width=\"" + std::to_string(Plot.Width) + "\" height=\"" +
                    std::to_string(Plot.Height) + "\" role=\"img\">\n";
  // Grid and axes.
  for (double Y : Ticks(Y0, Y1, false)) {
    Out += "<line class=\"grid\" x1=\"" + Num(Left) + "\" x2=\"" + Num(Left + W) + "\" y1=\"" + Num(Py(Y)) +
           "\" y2=\"" + Num(Py(Y)) + "\"/><text class=\"tick\" x=\"" + Num(Left - 6) + "\" y=\"" +
           Num(Py(Y) + 4) + "\" text-anchor=\"end\">" + Num(Y) + "</text>\n";
  }
  for (double X : Ticks(X0, X1, Plot.IntegerX)) {
    Out += "<text class=\"tick\" x=\"" + Num(Px(X)) + "\" y=\"" + Num(Top + H + 16) +
           "\" text-anchor=\"middle\">" + Num(X) + "</text>\n";
  }
  Out += "<rect class=\"frame\" x=\"" + Num(Left) + "\" y=\"" + Num(Top) + "\" width=\"" + Num(W) +
         "\" height=\"" + Num(H) + "\"/>\n";
  Out += "<text class=\"axis\" x=\"" + Num(Left + W / 2) + "\" y=\"" + Num(Plot.Height - 6) +
         "\" text-anchor=\"middle\">" + Escape(Plot.XLabel) + "</text>\n";
  Out += "<text class=\"axis\" transform=\"translate(14 " + Num(Top + H / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">" + Escape(Plot.YLabel) + "</text>\n";

  // Data, with a legend entry for each.
  double LegendY = Top + 8;
  // Writes one entry and moves LegendY down 18 for the next, so the order of the calls is the
  // order of the legend.
  auto Legend = [&](const std::string &Name, const std::string &Colour, const char *Shape) {
    std::string Mark = std::string(Shape) == "dot"
                           ? "<circle cx=\"" + Num(Left + W + 18) + "\" cy=\"" + Num(LegendY) + "\" r=\"4\" fill=\"" + Colour + "\"/>"
                           : "<rect x=\"" + Num(Left + W + 10) + "\" y=\"" + Num(LegendY - 5) +
                                 "\" width=\"16\" height=\"" + (std::string(Shape) == "band" ? "10" : "3") +
                                 "\" fill=\"" + Colour + "\"" + (std::string(Shape) == "band" ? " fill-opacity=\"0.25\"" : "") + "/>";
    Out += Mark + "<text class=\"legend\" x=\"" + Num(Left + W + 32) + "\" y=\"" + Num(LegendY + 4) + "\">" +
           Escape(Name) + "</text>\n";
    LegendY += 18;
  };
  for (const Band &B : Plot.Bands) {
    std::string Points;
    size_t N = std::min({B.X.size(), B.Lower.size(), B.Upper.size()});
    // The outline follows the upper edge forward and the lower edge backward; running both the
    // same way would make the polygon cross itself.
    for (size_t I = 0; I < N; I++) {
      Points += Num(Px(B.X[I])) + "," + Num(Py(B.Upper[I])) + " ";
    }
    // The test comes before the decrement takes effect in the body, so the unsigned index still
    // reaches 0 and an empty band skips the loop.
    for (size_t I = N; I-- > 0;) {
      Points += Num(Px(B.X[I])) + "," + Num(Py(B.Lower[I])) + " ";
    }
    Out += "<polygon data-series=\"" + Escape(B.Name) + "\" points=\"" + Points + "\" fill=\"" + B.Color +
           "\" fill-opacity=\"0.18\" stroke=\"none\"/>\n";
    Legend(B.Name, B.Color, "band");
  }
  for (const Series &S : Plot.Lines) {
    std::string Points;
    for (const auto &[X, Y] : S.Points) {
      Points += Num(Px(X)) + "," + Num(Py(Y)) + " ";
    }
    Out += "<polyline data-series=\"" + Escape(S.Name) + "\" points=\"" + Points + "\" fill=\"none\" stroke=\"" +
           S.Color + "\" stroke-width=\"2\"/>\n";
    if (S.Dots) {
      Out += "<g fill=\"" + S.Color + "\">";
      for (const auto &[X, Y] : S.Points) {
        Out += "<circle cx=\"" + Num(Px(X)) + "\" cy=\"" + Num(Py(Y)) + "\" r=\"3\"><title>" + Num(X) + ": " +
               Num(Y) + "</title></circle>";
      }
      Out += "</g>\n";
    }
    Legend(S.Name, S.Color, "line");
  }
  for (const Series &S : Plot.Marks) {
    // Marks are hollow circles of radius 6, so a line's own dot of radius 3 stays visible inside.
    Out += "<g data-series=\"" + Escape(S.Name) + "\" fill=\"none\" stroke=\"" + S.Color + "\" stroke-width=\"2\">";
    for (const auto &[X, Y] : S.Points) {
      Out += "<circle cx=\"" + Num(Px(X)) + "\" cy=\"" + Num(Py(Y)) + "\" r=\"6\"><title>" + Escape(S.Name) + " at " +
             Num(X) + ": " + Num(Y) + "</title></circle>";
    }
    Out += "</g>\n";
    Legend(S.Name, S.Color, "dot");
  }
  return Out + "</svg>\n";
}

// The height follows from the content: 22 per bar, plus a bottom margin that grows with the
// legend. Keys sit three to a row, so four keys need (4 + 2) / 3 = 2 rows and a margin of 48 + 36
// = 84.
std::string Render(const BarChart &Chart) {
  const double Left = 230, Right = 20, Top = 10, Row = 22, Bottom = 48 + 18 * ((Chart.Keys.size() + 2) / 3);
  const double W = Chart.Width - Left - Right;
  // Starting at 1 keeps the division by Max and the logarithm valid for a chart that is empty or
  // all zero.
  double Max = 1;
  for (const BarChart::Bar &B : Chart.Bars) {
    double Sum = 0;
    for (double P : B.Parts) {
      Sum += P;
    }
    Max = std::max(Max, Sum);
  }
  const double H = Row * (double)Chart.Bars.size();
  const double Height = Top + H + Bottom;
  // Where a value lies along the bars: linear, or by decade from 1 up.
  const double Decades = std::max(std::ceil(std::log10(Max)), 1.0);
  // On the log scale with Max 3400, Decades is 4, so 100 lies at 2/4 of the width. Values up to 1
  // map to 0, which also avoids the logarithm of zero.
  auto Scale = [&](double V) {
    return Chart.LogScale ? (V <= 1 ? 0 : std::log10(V) / Decades * W) : V / Max * W;
  };
  std::string Out = "<svg class=\"plot\" data-plot=\"" + Escape(Chart.Id) + "\" viewBox=\"0 0 " +
                    std::to_string(Chart.Width) + " " + Num(Height) + "\" width=\"" +
                    std::to_string(Chart.Width) + "\" height=\"" + Num(Height) + "\" role=\"img\">\n";
  std::vector<double> Marks;
  if (Chart.LogScale) {
    // Decades is a whole number, so the last mark falls exactly on the right edge.
    for (double D = 0; D <= Decades; D++) {
      Marks.push_back(std::pow(10.0, D));
    }
  } else {
    Marks = Ticks(0, Max, true);
  }
  for (double V : Marks) {
    double X = Left + Scale(V);
    Out += "<line class=\"grid\" x1=\"" + Num(X) + "\" x2=\"" + Num(X) + "\" y1=\"" + Num(Top) + "\" y2=\"" +
           Num(Top + H) + "\"/><text class=\"tick\" x=\"" + Num(X) + "\" y=\"" + Num(Top + H + 14) +
           "\" text-anchor=\"middle\">" + Compact(V) + "</text>\n";
  }
  for (size_t Index = 0; Index < Chart.Bars.size(); Index++) {
    const BarChart::Bar &B = Chart.Bars[Index];
    double Y = Top + Row * (double)Index;
    Out += "<g data-bar=\"" + Escape(B.Label) + "\"><text class=\"tick\" x=\"" + Num(Left - 6) + "\" y=\"" +
           Num(Y + Row / 2 + 4) + "\" text-anchor=\"end\">" + Escape(B.Label) + "</text>";
    double X = Left;
    // A part without a key has no name or colour and is left out, though it still counted towards
    // Max.
    for (size_t K = 0; K < B.Parts.size() && K < Chart.Keys.size(); K++) {
      if (B.Parts[K] <= 0) {
        continue;
      }
      double Width = Chart.LogScale ? Scale(B.Parts[K]) : B.Parts[K] / Max * W;
      // A tiny part is drawn at least 0.5 wide to stay visible, but X advances by its true width,
      // so later segments keep their place.
      Out += "<rect data-key=\"" + Escape(Chart.Keys[K].first) + "\" x=\"" + Num(X) + "\" y=\"" + Num(Y + 3) +
             "\" width=\"" + Num(std::max(Width, 0.5)) + "\" height=\"" + Num(Row - 6) + "\" fill=\"" +
             Chart.Keys[K].second + "\"><title>" + Escape(B.Label + ", " + Chart.Keys[K].first + ": ") +
             Num(B.Parts[K]) + "</title></rect>";
      X += Width;
    }
    Out += "</g>\n";
  }
  Out += "<text class=\"axis\" x=\"" + Num(Left + W / 2) + "\" y=\"" + Num(Top + H + 32) +
         "\" text-anchor=\"middle\">" + Escape(Chart.ValueLabel + (Chart.LogScale ? " (log scale)" : "")) +
         "</text>\n";
  for (size_t K = 0; K < Chart.Keys.size(); K++) {
    // Fills the legend row by row: key 4 goes to column 1 of row 1, counting from 0.
    double X = Left + (double)(K % 3) * (W / 3), Y = Top + H + 52 + 18 * (double)(K / 3);
    Out += "<rect x=\"" + Num(X) + "\" y=\"" + Num(Y - 9) + "\" width=\"12\" height=\"12\" fill=\"" +
           Chart.Keys[K].second + "\"/><text class=\"legend\" x=\"" + Num(X + 16) + "\" y=\"" + Num(Y + 2) +
           "\">" + Escape(Chart.Keys[K].first) + "</text>\n";
  }
  return Out + "</svg>\n";
}

} // namespace boardsim::svg
