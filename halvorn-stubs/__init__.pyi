# Type stubs for the extension module halvorn. Functions appear in the
# module's registration order; every parameter is positional-or-keyword.
import numpy as np
import numpy.typing as npt

_Grid = npt.NDArray[np.float64]
_Codes = npt.NDArray[np.uint8]

def slope(dem: _Grid, cell_size: float = 1.0, units: str = "degrees") -> _Grid:
    """Compute slope from a DEM."""

def aspect_degrees(dem: _Grid, cell_size: float = 1.0) -> _Grid:
    """Compute aspect in degrees (0-360, 0=North, clockwise)."""

def hillshade_compute(dem: _Grid, cell_size: float = 1.0, azimuth: float = 315.0, altitude: float = 45.0) -> _Grid:
    """Compute hillshade from a DEM."""

def multidirectional_hillshade(dem: _Grid, cell_size: float = 1.0) -> _Grid:
    """Compute multidirectional hillshade."""

def curvature_compute(dem: _Grid, cell_size: float = 1.0, ctype: str = "general") -> _Grid:
    """Compute curvature (general, profile or plan)."""

def tpi_compute(dem: _Grid, cell_size: float = 1.0, radius: int = 3) -> _Grid:
    """Compute TPI (Topographic Position Index)."""

def tri_compute(dem: _Grid, cell_size: float = 1.0) -> _Grid:
    """Compute TRI (Terrain Ruggedness Index)."""

def geomorphons_compute(dem: _Grid, cell_size: float = 1.0, flatness: float = 1.0, radius: int = 10) -> _Codes:
    """Compute geomorphons landform classification. Returns u8 landform codes."""

def northness_compute(dem: _Grid, cell_size: float = 1.0) -> _Grid:
    """Compute northness (cos of aspect)."""

def eastness_compute(dem: _Grid, cell_size: float = 1.0) -> _Grid:
    """Compute eastness (sin of aspect)."""

def dev_compute(dem: _Grid, cell_size: float = 1.0, radius: int = 10) -> _Grid:
    """Compute DEV (Deviation from Mean Elevation)."""

def shape_index_compute(dem: _Grid, cell_size: float = 1.0) -> _Grid:
    """Compute shape index."""

def curvedness_compute(dem: _Grid, cell_size: float = 1.0) -> _Grid:
    """Compute curvedness."""

def sky_view_factor_compute(dem: _Grid, cell_size: float = 1.0, directions: int = 16, radius: int = 10) -> _Grid:
    """Compute sky view factor."""

def uncertainty_slope(dem: _Grid, cell_size: float = 1.0, dem_rmse: float = 1.0) -> _Grid:
    """Compute uncertainty maps (slope RMSE) from DEM error."""

def viewshed_compute(
    dem: _Grid,
    cell_size: float = 1.0,
    observer_row: int = 0,
    observer_col: int = 0,
    observer_height: float = 1.8,
    target_height: float = 0.0,
    max_radius: int = 0,
) -> _Codes:
    """Compute viewshed from observer location."""

def openness_positive(dem: _Grid, cell_size: float = 1.0, directions: int = 8, radius: int = 10) -> _Grid:
    """Compute positive openness (above-horizon visibility)."""

def openness_negative(dem: _Grid, cell_size: float = 1.0, directions: int = 8, radius: int = 10) -> _Grid:
    """Compute negative openness (below-horizon enclosure)."""

def vrm_compute(dem: _Grid, cell_size: float = 1.0, radius: int = 1) -> _Grid:
    """Compute VRM (Vector Ruggedness Measure)."""

def advanced_curvature(dem: _Grid, cell_size: float = 1.0, ctype: str = "mean_h") -> _Grid:
    """Compute advanced curvature (Florinsky system)."""

def fill_depressions(dem: _Grid, cell_size: float = 1.0) -> _Grid:
    """Fill sinks (depressions) in a DEM."""

def priority_flood_fill(dem: _Grid, cell_size: float = 1.0) -> _Grid:
    """Priority-flood depression filling (Barnes 2014)."""

def flow_direction_d8(dem: _Grid, cell_size: float = 1.0) -> _Codes:
    """Compute D8 flow direction. Returns u8 direction codes."""

def flow_accumulation_d8(fdir: _Codes, cell_size: float = 1.0) -> _Grid:
    """Compute flow accumulation from D8 flow direction raster."""

def twi_compute(dem: _Grid, cell_size: float = 1.0) -> _Grid:
    """Compute TWI from a DEM (fill → flow_dir → flow_acc → slope → TWI)."""

def hand_compute(dem: _Grid, cell_size: float = 1.0, stream_threshold: float = 1000.0) -> _Grid:
    """Compute HAND from a DEM (fill → flow_dir → flow_acc → HAND)."""

def breach_fill(dem: _Grid, cell_size: float = 1.0) -> _Grid:
    """Breach depressions (Lindsay 2016) - preferred over filling."""

def stream_network_compute(dem: _Grid, cell_size: float = 1.0, threshold: float = 1000.0) -> _Codes:
    """Extract stream network from flow accumulation."""

def solar_radiation_compute(dem: _Grid, cell_size: float = 1.0, latitude: float = 45.0, day: int = 172) -> _Grid:
    """Compute solar radiation (daily total Wh/m²) from a DEM."""

def surface_area_ratio_compute(dem: _Grid, cell_size: float = 1.0) -> _Grid:
    """Compute surface area ratio (Jenness 2004)."""

def convergence_index_compute(dem: _Grid, cell_size: float = 1.0, radius: int = 1) -> _Grid:
    """Compute convergence index."""

def landform_classification_compute(dem: _Grid, cell_size: float = 1.0) -> _Grid:
    """Compute landform classification (Weiss 2001, 11 classes)."""

def wind_exposure_compute(dem: _Grid, cell_size: float = 1.0, directions: int = 8, max_distance: int = 30) -> _Grid:
    """Compute wind exposure (Topex index)."""

def accumulation_zones_compute(dem: _Grid, cell_size: float = 1.0) -> _Grid:
    """Classify terrain into accumulation/dispersion zones."""

def viewshed_xdraw_compute(
    dem: _Grid,
    cell_size: float = 1.0,
    observer_row: int = 0,
    observer_col: int = 0,
    observer_height: float = 1.8,
    target_height: float = 0.0,
    max_radius: int = 0,
) -> _Codes:
    """Compute XDraw viewshed (faster than Bresenham for large DEMs)."""

def horizon_angle_map_compute(
    dem: _Grid, cell_size: float = 1.0, direction_degrees: float = 0.0, max_distance: int = 100
) -> _Grid:
    """Compute horizon angle map for a single azimuth direction."""

def watershed_compute(fdir: _Codes, cell_size: float = 1.0, pour_row: int = 0, pour_col: int = 0) -> _Grid:
    """Delineate watershed from D8 flow direction with pour point."""

def priority_flood_flat_compute(dem: _Grid, cell_size: float = 1.0) -> _Grid:
    """Priority-flood with flat resolution."""

def strahler_order_compute(fdir: _Codes, stream_mask: _Codes, cell_size: float = 1.0) -> _Grid:
    """Compute Strahler stream order from flow direction and stream mask."""

def flow_path_length_compute(fdir: _Codes, cell_size: float = 1.0) -> _Grid:
    """Compute flow path length from D8 flow direction."""

def relief_compute(
    dem: _Grid,
    cell_size: float = 1.0,
    colormap: str = "terrain",
    sun_azimuth: float = 315.0,
    sun_altitude: float = 45.0,
    shadows: bool = True,
    ambient: bool = False,
) -> npt.NDArray[np.uint8]:
    """Shaded-relief RGBA picture: colour ramp x hillshade x cast shadows x ambient occlusion."""

def cog_fetch(
    url: str, bbox: tuple[float, float, float, float], overview: int | None = None
) -> tuple[_Grid, dict[str, object]]:
    """Fetch a bounding-box window from a remote Cloud-Optimized GeoTIFF."""

def cog_fetch_full(url: str, overview: int | None = None) -> tuple[_Grid, dict[str, object]]:
    """Fetch the full extent of a remote COG (optionally at an overview level)."""

def cog_info(url: str) -> dict[str, object]:
    """Read a remote COG's header metadata without downloading pixel data."""

def stac_search(
    catalog: str,
    bbox: tuple[float, float, float, float] | None = None,
    datetime: str | None = None,
    collections: list[str] | None = None,
    limit: int | None = None,
) -> list[dict[str, object]]:
    """Search a STAC catalog and return the matching items."""

def stac_sign_href(href: str, collection: str, catalog: str = "pc") -> str:
    """Sign a Planetary Computer asset href so it can be fetched."""
