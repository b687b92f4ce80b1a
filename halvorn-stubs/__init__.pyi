# Type stubs for the extension module halvorn. Functions appear in the
# module's registration order; every parameter is positional-or-keyword.
import numpy as np
import numpy.typing as npt

_Grid = npt.NDArray[np.float64]
_Codes = npt.NDArray[np.uint8]

def slope(dem: _Grid, cell_size: float = 1.0, units: str = "degrees") -> _Grid:
    """Compute slope from a DEM.

    Args:
        dem: 2D numpy array (f64) of elevation values
        cell_size: Cell size in map units (meters)
        units: "degrees" (default) or "percent"

    Returns:
        2D numpy array of slope values
    """

def aspect_degrees(dem: _Grid, cell_size: float = 1.0) -> _Grid:
    """Compute aspect in degrees (0-360, 0=North, clockwise)."""

def hillshade_compute(dem: _Grid, cell_size: float = 1.0, azimuth: float = 315.0, altitude: float = 45.0) -> _Grid:
    """Compute hillshade from a DEM."""

def multidirectional_hillshade(dem: _Grid, cell_size: float = 1.0) -> _Grid:
    """Compute multidirectional hillshade."""

def curvature_compute(dem: _Grid, cell_size: float = 1.0, ctype: str = "general") -> _Grid:
    """Compute curvature. `ctype`: "general", "profile", or "plan"."""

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
    """Compute advanced curvature (Florinsky system).
    ctype options: "mean_h", "gaussian_k", "unsphericity_m", "difference_e",
    "minimal_kmin", "maximal_kmax", "horizontal_kh", "vertical_kv",
    "horizontal_excess_khe", "vertical_excess_kve", "accumulation_ka",
    "ring_kr", "rotor", "laplacian"
    """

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
    """Halvorn: High-performance geospatial analysis from Python.

    Usage:
        import numpy as np
        import halvorn

        dem = np.random.rand(100, 100) * 1000  # elevation in meters
        slp = halvorn.slope(dem, cell_size=30.0)
        asp = halvorn.aspect_degrees(dem, cell_size=30.0)
        hs  = halvorn.hillshade_compute(dem, cell_size=30.0)
    Full shaded-relief composite (terrain colormap + sphere shade + optional
    ray-traced shadows + optional ambient occlusion). Returns an
    `(H, W, 4) uint8` numpy array in row-major RGBA order.

    `colormap` is one of `terrain`, `divergent`, `grayscale`, `ndvi`, `bwr`,
    `geomorphons`, `water`, `accumulation`. Unknown names fall back to
    `terrain`.
    """

def cog_fetch(
    url: str, bbox: tuple[float, float, float, float], overview: int | None = None
) -> tuple[_Grid, dict[str, object]]:
    """Fetch a bounding-box window from a remote Cloud-Optimized GeoTIFF.

    Args:
        url: HTTP(S) or s3:// URL of the COG.
        bbox: (min_x, min_y, max_x, max_y) in the COG's CRS.
        overview: Optional overview level (0 = full resolution).

    Returns:
        (array, meta): a 2D float64 numpy array and a metadata dict
        (transform, crs, nodata, width, height).
    """

def cog_fetch_full(url: str, overview: int | None = None) -> tuple[_Grid, dict[str, object]]:
    """Fetch the full extent of a remote COG (optionally at an overview level).

    Returns (array, meta) like [`cog_fetch`]. Use an `overview` > 0 for large
    scenes to avoid downloading every full-resolution tile.
    """

def cog_info(url: str) -> dict[str, object]:
    """Read a remote COG's header metadata without downloading pixel data.

    Returns a dict: transform, crs, nodata, width, height, num_overviews,
    bits_per_sample.
    """

def stac_search(
    catalog: str,
    bbox: tuple[float, float, float, float] | None = None,
    datetime: str | None = None,
    collections: list[str] | None = None,
    limit: int | None = None,
) -> list[dict[str, object]]:
    """Search a STAC catalog and return the matching items.

    Args:
        catalog: "pc" (Planetary Computer), "es"/"earth-search" (Earth Search),
            or a STAC API root URL.
        bbox: optional (min_x, min_y, max_x, max_y) in WGS84 lon/lat.
        datetime: optional ISO range, e.g. "2023-01-01/2023-12-31".
        collections: optional list of collection ids.
        limit: optional per-page item cap.

    Returns:
        A list of dicts, one per item: {id, collection, datetime, bbox,
        assets: {key: href}}. Hrefs from Planetary Computer must be signed with
        [`stac_sign_href`] before passing them to [`cog_fetch`].
    """

def stac_sign_href(href: str, collection: str, catalog: str = "pc") -> str:
    """Sign a Planetary Computer asset href so it can be fetched.

    PC asset hrefs are private blob-store URLs that require a short-lived SAS
    token. Pass the unsigned href from [`stac_search`] and the item's collection
    id; the returned URL can be handed directly to [`cog_fetch`].

    Args:
        href: the unsigned asset href.
        collection: the STAC collection id (e.g. "sentinel-2-l2a").
        catalog: catalog to sign against (default "pc").
    """
