// The report's plots, drawn as inline SVG. Every plot of report.html is made here, so
// a new one is a few lines: fill a LinePlot or a BarChart and render it.
//
// Each line is one <polyline data-series="NAME">, each set of marks one
// <g data-series="NAME"> of circles and each band one <polygon data-series="NAME">
// (upper edge, then lower edge backwards); the page's self-check counts their points.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace boardsim::svg {

struct Series {
  std::string Name;
  std::string Color;
  std::vector<std::pair<double, double>> Points;
  bool Dots = false; // a circle on every point as well
};

// A filled area between two edges over the same x values.
struct Band {
  std::string Name;
  std::string Color;
  std::vector<double> X, Lower, Upper;
};

struct LinePlot {
  std::string Id; // data-plot of the <svg>
  std::string XLabel, YLabel;
  std::vector<Band> Bands;
  std::vector<Series> Lines;
  std::vector<Series> Marks; // points only (events on a line)
  std::optional<double> YMin, YMax;
  bool IntegerX = true; // ticks on whole x values
  int Width = 640, Height = 280;
};

struct BarChart {
  std::string Id;
  std::vector<std::pair<std::string, std::string>> Keys; // segment name, colour
  struct Bar {
    std::string Label;
    std::vector<double> Parts; // one per key
  };
  std::vector<Bar> Bars;
  std::string ValueLabel;
  bool LogScale = false; // for values spanning decades (one key only: segments do not stack in log)
  int Width = 640;
};

std::string Render(const LinePlot &Plot);
// Horizontal stacked bars, one row per Bar, each <rect> of a bar carries data-key.
std::string Render(const BarChart &Chart);

// A colour of a fixed palette, by index: the same key gets the same colour everywhere.
const char *Palette(size_t Index);

std::string Escape(const std::string &Text); // for HTML text and attributes

} // namespace boardsim::svg
