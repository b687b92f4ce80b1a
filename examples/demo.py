"""halvorn on a real elevation model.

Loads the 3-arc-second DEM of the Jacksboro fault (Tennessee) that matplotlib
ships, runs every function halvorn offers on it, prints a short summary and
writes pictures into the folder given by --out (default: demo-output).
"""

import argparse
import math
import time
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib import cbook  # noqa: E402

import halvorn  # noqa: E402


def load_dem():
    with cbook.get_sample_data("jacksboro_fault_dem.npz") as data:
        dem = np.ascontiguousarray(data["elevation"], dtype=np.float64)
        dx, dy = float(data["dx"]), float(data["dy"])
        lat = 0.5 * (float(data["ymin"]) + float(data["ymax"]))
    # The grid is in geographic degrees; halvorn takes square cells in metres,
    # so use the geometric mean of the east-west and north-south spacings.
    metres_per_degree = 111_320.0
    cell = math.sqrt(dx * metres_per_degree * math.cos(math.radians(lat)) * dy * metres_per_degree)
    return dem, cell, lat


def summarise(name, grid, seconds):
    finite = grid[np.isfinite(grid)]
    print(f"  {name:<44} {seconds * 1e3:7.1f} ms   min {finite.min():9.3f}   "
          f"mean {finite.mean():9.3f}   max {finite.max():9.3f}")


def save(path, grid, title, cmap, label, **kwargs):
    fig, ax = plt.subplots(figsize=(7, 6), dpi=110)
    im = ax.imshow(grid, cmap=cmap, **kwargs)
    ax.set_title(title)
    ax.set_axis_off()
    fig.colorbar(im, ax=ax, shrink=0.8, label=label)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", default="demo-output", help="folder for the pictures")
    args = parser.parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)

    dem, cell, lat = load_dem()
    print(f"Jacksboro fault DEM: {dem.shape[0]} x {dem.shape[1]} cells of about {cell:.1f} m, "
          f"elevations {dem.min():.0f} to {dem.max():.0f} m")

    summit = tuple(int(i) for i in np.unravel_index(np.nanargmax(dem), dem.shape))
    streams_threshold = 300.0  # upstream cells: about 2 km^2 at this resolution
    fdir = halvorn.flow_direction_d8(halvorn.fill_depressions(dem, cell), cell)
    runs = [
        ("slope (degrees)", lambda: halvorn.slope(dem, cell)),
        ("slope (percent)", lambda: halvorn.slope(dem, cell, "percent")),
        ("aspect_degrees", lambda: halvorn.aspect_degrees(dem, cell)),
        ("northness_compute", lambda: halvorn.northness_compute(dem, cell)),
        ("eastness_compute", lambda: halvorn.eastness_compute(dem, cell)),
        ("hillshade_compute (sun NW, 45 deg)", lambda: halvorn.hillshade_compute(dem, cell)),
        ("multidirectional_hillshade", lambda: halvorn.multidirectional_hillshade(dem, cell)),
        ("curvature_compute (general)", lambda: halvorn.curvature_compute(dem, cell)),
        ("curvature_compute (profile)", lambda: halvorn.curvature_compute(dem, cell, "profile")),
        ("advanced_curvature (gaussian_k)", lambda: halvorn.advanced_curvature(dem, cell, "gaussian_k")),
        ("shape_index_compute", lambda: halvorn.shape_index_compute(dem, cell)),
        ("curvedness_compute", lambda: halvorn.curvedness_compute(dem, cell)),
        ("uncertainty_slope (RMSE 5 m, rad)", lambda: halvorn.uncertainty_slope(dem, cell, 5.0)),
        ("tpi_compute (radius 3)", lambda: halvorn.tpi_compute(dem, cell, 3)),
        ("tri_compute", lambda: halvorn.tri_compute(dem, cell)),
        ("dev_compute (radius 10)", lambda: halvorn.dev_compute(dem, cell, 10)),
        ("vrm_compute", lambda: halvorn.vrm_compute(dem, cell)),
        ("convergence_index_compute", lambda: halvorn.convergence_index_compute(dem, cell)),
        ("surface_area_ratio_compute", lambda: halvorn.surface_area_ratio_compute(dem, cell)),
        ("accumulation_zones_compute", lambda: halvorn.accumulation_zones_compute(dem, cell)),
        ("landform_classification_compute", lambda: halvorn.landform_classification_compute(dem, cell)),
        ("geomorphons_compute (radius 10)", lambda: halvorn.geomorphons_compute(dem, cell).astype(np.float64)),
        ("fill_depressions", lambda: halvorn.fill_depressions(dem, cell)),
        ("priority_flood_fill", lambda: halvorn.priority_flood_fill(dem, cell)),
        ("priority_flood_flat_compute", lambda: halvorn.priority_flood_flat_compute(dem, cell)),
        ("breach_fill", lambda: halvorn.breach_fill(dem, cell)),
        ("flow_direction_d8 (filled DEM)", lambda: halvorn.flow_direction_d8(
            halvorn.fill_depressions(dem, cell), cell).astype(np.float64)),
        ("flow_accumulation_d8 (cells)", lambda: halvorn.flow_accumulation_d8(fdir, cell)),
        ("twi_compute", lambda: halvorn.twi_compute(dem, cell)),
        ("hand_compute (m)", lambda: halvorn.hand_compute(dem, cell, streams_threshold)),
        ("stream_network_compute", lambda: halvorn.stream_network_compute(
            dem, cell, streams_threshold).astype(np.float64)),
        ("watershed_compute (basin labels)", lambda: halvorn.watershed_compute(fdir, cell)),
        ("strahler_order_compute", lambda: halvorn.strahler_order_compute(
            fdir, halvorn.stream_network_compute(dem, cell, streams_threshold), cell)),
        ("flow_path_length_compute (steps)", lambda: halvorn.flow_path_length_compute(fdir, cell)),
        ("openness_positive (degrees)", lambda: halvorn.openness_positive(dem, cell)),
        ("openness_negative (degrees)", lambda: halvorn.openness_negative(dem, cell)),
        ("sky_view_factor_compute", lambda: halvorn.sky_view_factor_compute(dem, cell)),
        ("horizon_angle_map_compute (south, rad)", lambda: halvorn.horizon_angle_map_compute(dem, cell, 180.0)),
        ("wind_exposure_compute (degrees)", lambda: halvorn.wind_exposure_compute(dem, cell)),
        ("viewshed_compute (from the summit)", lambda: halvorn.viewshed_compute(
            dem, cell, *summit, 1.8).astype(np.float64)),
        ("viewshed_xdraw_compute (from the summit)", lambda: halvorn.viewshed_xdraw_compute(
            dem, cell, *summit, 1.8).astype(np.float64)),
        ("solar_radiation_compute (21 June)", lambda: halvorn.solar_radiation_compute(dem, cell, lat, 172)),
        ("solar_radiation_compute (21 December)", lambda: halvorn.solar_radiation_compute(dem, cell, lat, 355)),
    ]
    results = {}
    print("Computed (finite cells only):")
    for name, run in runs:
        t0 = time.perf_counter()
        grid = run()
        seconds = time.perf_counter() - t0
        results[name] = grid
        summarise(name, grid, seconds)

    save(out / "slope.png", results["slope (degrees)"], "Slope", "magma", "degrees", vmin=0)
    save(out / "aspect.png", np.where(results["aspect_degrees"] < 0, np.nan, results["aspect_degrees"]),
         "Aspect (clockwise from north)", "twilight", "degrees", vmin=0, vmax=360)
    save(out / "hillshade.png", results["hillshade_compute (sun NW, 45 deg)"],
         "Hillshade, sun in the north-west at 45 degrees", "gray", "0-255", vmin=0, vmax=255)
    save(out / "multidirectional_hillshade.png", results["multidirectional_hillshade"],
         "Multidirectional hillshade", "gray", "0-255", vmin=0, vmax=255)
    save(out / "northness.png", results["northness_compute"], "Northness (cos aspect)", "RdBu", "",
         vmin=-1, vmax=1)
    # Geomorphons with one colour per landform element.
    names = ["flat", "peak", "ridge", "shoulder", "spur", "slope", "hollow", "footslope", "valley", "pit"]
    colours = ["#dcdcdc", "#56180a", "#c8102e", "#ff8c4b", "#ffd966", "#f5f0b4", "#8cc8a0", "#50b4dc",
               "#1f5aa6", "#000000"]
    fig, ax = plt.subplots(figsize=(8, 6), dpi=110)
    im = ax.imshow(results["geomorphons_compute (radius 10)"], cmap=matplotlib.colors.ListedColormap(colours),
                   vmin=0.5, vmax=10.5, interpolation="nearest")
    ax.set_title("Geomorphons (radius 10 cells, flatness 1 degree)")
    ax.set_axis_off()
    bar = fig.colorbar(im, ax=ax, shrink=0.8, ticks=range(1, 11))
    bar.ax.set_yticklabels(names)
    fig.tight_layout()
    fig.savefig(out / "geomorphons.png")
    plt.close(fig)
    save(out / "wetness.png", results["twi_compute"], "Topographic wetness index", "YlGnBu", "ln(a / tan b)")
    save(out / "height_above_drainage.png", results["hand_compute (m)"], "Height above nearest drainage",
         "viridis", "metres")
    # Streams coloured by Strahler order over the hillshade.
    order = results["strahler_order_compute"]
    fig, ax = plt.subplots(figsize=(7, 6), dpi=110)
    ax.imshow(results["hillshade_compute (sun NW, 45 deg)"], cmap="gray", vmin=0, vmax=255)
    im = ax.imshow(np.where(order > 0, order, np.nan), cmap="cool", interpolation="nearest")
    ax.set_title(f"Stream network (>= {streams_threshold:.0f} upstream cells) by Strahler order")
    ax.set_axis_off()
    fig.colorbar(im, ax=ax, shrink=0.8, label="Strahler order")
    fig.tight_layout()
    fig.savefig(out / "streams.png")
    plt.close(fig)
    save(out / "sky_view_factor.png", results["sky_view_factor_compute"],
         "Sky view factor (16 directions, 10 cells)", "gray", "share of the sky seen")
    save(out / "openness_positive.png", results["openness_positive (degrees)"],
         "Positive openness (8 directions, 10 cells)", "cividis", "degrees")
    # What can be seen from the highest point, over the hillshade.
    fig, ax = plt.subplots(figsize=(7, 6), dpi=110)
    ax.imshow(results["hillshade_compute (sun NW, 45 deg)"], cmap="gray", vmin=0, vmax=255)
    seen = results["viewshed_compute (from the summit)"]
    ax.imshow(np.where(seen > 0, 1.0, np.nan), cmap="autumn", alpha=0.45, interpolation="nearest")
    ax.plot(summit[1], summit[0], marker="^", color="black", markersize=9)
    ax.set_title("Viewshed from the highest cell (eye 1.8 m above ground)")
    ax.set_axis_off()
    fig.tight_layout()
    fig.savefig(out / "viewshed.png")
    plt.close(fig)
    save(out / "solar_radiation_december.png", results["solar_radiation_compute (21 December)"],
         f"Clear-sky insolation on 21 December (latitude {lat:.1f} N)", "inferno", "Wh/m\u00b2 per day")
    # The shaded relief is a picture already: written as it is, one pixel per cell.
    t0 = time.perf_counter()
    relief = halvorn.relief_compute(dem, cell, "terrain", 315.0, 45.0, True, True)
    print(f"  {'relief_compute (shadows, ambient)':<44} {(time.perf_counter() - t0) * 1e3:7.1f} ms   "
          f"{relief.shape[1]} x {relief.shape[0]} RGBA")
    plt.imsave(out / "relief.png", relief)
    written = sorted(p.name for p in out.glob("*.png"))
    print(f"Pictures written to {out.resolve()}: {', '.join(written)}")


if __name__ == "__main__":
    main()
