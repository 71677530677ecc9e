# Distances between trees: all pairs of one set as a `dist` object, or the
# rectangle of two sets as a matrix.

#' Distances between phylogenetic trees
#'
#' All pairwise distances between the trees of `x`, or between the trees of
#' `x` and those of `y`, computed by the package's engine on all CPUs.
#' `rf_dist()`, `kf_dist()` and `wrf_dist()` are `tree_dist()` with the
#' metric set.
#'
#' Trees given as `phylo` objects are read from their `edge` matrix,
#' `tip.label` and `edge.length`, and compared as unrooted unless
#' `rooted = TRUE`. A `tm_trees` object from [read_trees()] or
#' [as_tm_trees()] is compared as it was read; converting a `multiPhylo`
#' once with [as_tm_trees()] saves the conversion in repeated calls.
#'
#' The metrics are the rows of the engine's table, which [tree_metrics()]
#' lists with their descriptions and parameters; among them:
#' * `"rf"`: the Robinson-Foulds distance, the number of splits (clades when
#'   rooted) found in one tree but not in the other, pendant edges aside.
#'   With `normalize = TRUE` it is divided by the number of splits of both
#'   trees, as `phangorn::RF.dist(normalize = TRUE)` does (0 when neither
#'   tree has any).
#' * `"kf"`: the Kuhner-Felsenstein branch score, the square root of the
#'   summed squared differences of the trees' branch lengths over all
#'   splits, pendant edges included (a split a tree lacks has length 0).
#' * `"wrf"`: the weighted Robinson-Foulds distance, the summed absolute
#'   differences of those branch lengths.
#'
#' Counts (RF, below twice the number of taxa) come back as integers.
#' Distances that are not whole numbers, normalised ones, and counts a
#' metric keeps in 64 bits (beyond R's integers, which end at
#' 2^31 - 1) come back as doubles, exact up to 2^53.
#'
#' Trees of different taxa follow `leaves`: with `"same"`, every tree must
#' have the same taxa; with `"common"`, every tree of `x` and `y` is pruned
#' to the taxa all of them have; with a character vector of taxa, to those,
#' which every tree must have.
#'
#' @param x trees: a `multiPhylo`, a list of `phylo` objects, a `phylo`, or
#'   a `tm_trees` object.
#' @param y `NULL` for all pairs of `x`; else trees as for `x`.
#' @param metric the metric's name, a row of [tree_metrics()]: `"rf"`,
#'   `"kf"`, `"wrf"`, ...
#' @param normalize `TRUE` for the metric's normalised form (RF divided by
#'   the splits of both trees), where it has one.
#' @param leaves `"same"`, `"common"` or a character vector of taxa: which
#'   taxa trees of different taxa are compared on (see Details).
#' @param rooted for `phylo` input: `FALSE` compares trees as unrooted,
#'   `TRUE` as rooted; `NULL` (the default) as the metric reads trees,
#'   unrooted for those that read either. A `tm_trees` keeps how it was
#'   read.
#' @param threads CPUs to use; `NULL` takes `getOption("tesselmark.threads")`,
#'   and all CPUs when that is unset. Results are the same for any number.
#' @param ... the metric's parameters, by name (see [tree_metrics()]).
#' @return With `y = NULL`, a `dist` object of `length(x)` trees, labelled
#'   by `names(x)` (`tree1`, `tree2`, ... for unnamed trees), ready for
#'   `hclust()`, `cmdscale()` and `as.matrix()`. Otherwise the
#'   `length(x)` by `length(y)` matrix with the trees' names as dimnames,
#'   or, when `y` is a single `phylo`, a vector named by `names(x)`.
#'   Ctrl-C stops a long call within a fraction of a second, with no
#'   result.
#' @seealso [read_trees()], [as_tm_trees()], [tree_metrics()]
#' @examples
#' posterior <- system.file("extdata", "posterior.t.gz", package = "tesselmark")
#' trees <- read_trees(posterior, burnin = 0.25)
#' rf <- rf_dist(trees)
#' plot(hclust(rf), labels = FALSE)
#' kf_dist(trees[1:5], trees[6:8])
#' @export
tree_dist <- function(x, y = NULL, metric = "rf", normalize = FALSE,
                      leaves = "same", rooted = NULL, threads = NULL, ...) {
  call <- sys.call()
  if (!is.character(metric) || length(metric) != 1L || is.na(metric)) {
    stop("metric must be one name, such as \"rf\"", call. = FALSE)
  }
  check_flag(normalize, "normalize")
  if (!is.null(rooted)) check_flag(rooted, "rooted")
  params <- list(...)
  if (length(params) && (is.null(names(params)) || any(names(params) == ""))) {
    stop("metric parameters must be named, as in lam = 0.5", call. = FALSE)
  }
  row <- native(.check_request(metric, normalize, params), call = call)
  choice <- leaf_rule(leaves)
  threads <- threads_of(threads)
  # phylo objects are read as the metric reads trees unless told otherwise.
  as_rooted <- if (is.null(rooted)) row$rooting == "rooted" else rooted
  single <- inherits(y, "phylo")
  a <- trees_of(x, rooted = as_rooted, lengths = row$lengths,
                leaves = choice, threads = threads, arg = "x", call = call)
  b <- if (is.null(y)) NULL else {
    trees_of(y, rooted = as_rooted, lengths = row$lengths,
             leaves = choice, threads = threads, arg = "y", call = call)
  }
  a_info <- native(.set_info(a$set), call = call)
  b_info <- if (is.null(b)) NULL else native(.set_info(b$set), call = call)
  for (info in list(a_info, b_info)) {
    if (!is.null(info) && !is.null(rooted) && info$rooted != rooted) {
      stop("trees read with rooted = ", info$rooted, " cannot be compared ",
           "with rooted = ", rooted, "; read them again", call. = FALSE)
    }
  }
  if (!is.null(b) && a_info$rooted != b_info$rooted) {
    stop("x and y differ in rootedness: x was read with rooted = ",
         a_info$rooted, ", y with rooted = ", b_info$rooted, call. = FALSE)
  }
  on <- taxa_to_keep(choice, a_info$taxa, b_info$taxa)
  if (!is.null(on)) {
    if (!setequal(on, a_info$taxa)) a <- pruned_to(a, on, threads, call)
    if (!is.null(b) && !setequal(on, b_info$taxa)) {
      b <- pruned_to(b, on, threads, call)
    }
  } else if (!is.null(b) && !identical(a_info$taxa, b_info$taxa)) {
    differ(a_info$taxa, b_info$taxa)
  }
  d <- native(.distances(a$set, a$index, b$set, b$index, metric, normalize,
                         params, threads), call = call)
  if (is.null(b)) {
    return(structure(d, Size = length(a), Labels = names(a), Diag = FALSE,
                     Upper = FALSE, method = metric, call = call,
                     class = "dist"))
  }
  if (single) {
    d <- as.vector(d)
    names(d) <- names(a)
    return(d)
  }
  dimnames(d) <- list(names(a), names(b))
  d
}

#' @rdname tree_dist
#' @export
rf_dist <- function(x, y = NULL, normalize = FALSE, leaves = "same",
                    rooted = NULL, threads = NULL) {
  tree_dist(x, y, metric = "rf", normalize = normalize, leaves = leaves,
            rooted = rooted, threads = threads)
}

#' @rdname tree_dist
#' @export
kf_dist <- function(x, y = NULL, leaves = "same", rooted = NULL,
                    threads = NULL) {
  tree_dist(x, y, metric = "kf", leaves = leaves, rooted = rooted,
            threads = threads)
}

#' @rdname tree_dist
#' @export
wrf_dist <- function(x, y = NULL, leaves = "same", rooted = NULL,
                     threads = NULL) {
  tree_dist(x, y, metric = "wrf", leaves = leaves, rooted = rooted,
            threads = threads)
}

#' The metrics tree_dist() computes
#'
#' @return A data frame, one row per metric of the engine's table: its
#'   name (`metric`, as `tree_dist()` takes it), `label`, `description`,
#'   the `unit` of a distance, whether distances are whole numbers
#'   (`integer`), whether it needs branch lengths (`lengths`), which trees
#'   it reads (`rooting`: `"either"`, `"unrooted"` or `"rooted"`), whether
#'   `normalize = TRUE` applies (`normalize`) and its `parameters` (name,
#'   range, default and meaning), which `tree_dist()` takes by name.
#' @examples
#' tree_metrics()
#' @export
tree_metrics <- function() .metrics()

# The taxa the sets of a call are cut down to, or NULL to keep them as
# they are. Sets made from phylo objects were pruned as they were read;
# this cuts tree sets read before, and both sides to the taxa they share.
taxa_to_keep <- function(choice, a, b) {
  if (choice$rule == "same") return(NULL)
  if (choice$rule == "common") {
    if (is.null(b) || identical(a, b)) return(NULL)
    kept <- intersect(a, b)
    if (length(kept) < 4L) {
      stop("x and y have ",
           if (length(kept)) paste0("only ", length(kept), " taxa (",
                                    some_names(kept), ")")
           else "no taxon", " in common; at least 4 are needed",
           call. = FALSE)
    }
    return(kept)
  }
  kept <- choice$names
  twice <- unique(kept[duplicated(kept)])
  if (length(twice)) {
    stop("the chosen taxa repeat ", some_names(twice), call. = FALSE)
  }
  for (have in list(a, b)) {
    absent <- setdiff(kept, have)
    if (!is.null(have) && length(absent)) {
      stop("the trees have no taxon ", some_names(absent),
           " of the chosen taxa", call. = FALSE)
    }
  }
  if (length(kept) < 4L) {
    stop("only ", length(kept), " taxa are chosen (", some_names(kept),
         "); at least 4 are needed", call. = FALSE)
  }
  kept
}

pruned_to <- function(trees, taxa, threads, call) {
  set <- native(.prune(trees$set, trees$index, taxa, threads), call = call)
  make_trees(set, names(trees), files = trees$files, file = trees$file)
}

differ <- function(a, b) {
  only_a <- setdiff(a, b)
  only_b <- setdiff(b, a)
  stop("x and y have different taxa (",
       paste(c(if (length(only_a)) paste("only in x:", some_names(only_a)),
               if (length(only_b)) paste("only in y:", some_names(only_b))),
             collapse = "; "),
       "); leaves = \"common\" compares them on the taxa they share",
       call. = FALSE)
}
