# Tree sets: trees read once by the engine, then compared many times.
#
# A tm_trees object is a list:
#   set     the engine's tree set (an external pointer), shared by views
#   index   NULL for all its trees in order, else positions (1-based)
#   names   every tree's name, as long as the set
#   count   the set's number of trees
#   files   the files read, NULL for trees from phylo objects
#   file    per tree of the set, which of `files` it came from
#   pruned  per tree of the set, taxa cut away (NULL unless leaves chose)

#' Read tree files into a tree set
#'
#' Reads NEXUS tree files (MrBayes `.t`, BEAST and RevBayes `.trees`, with
#' their translate tables) and Newick files, plain or compressed with gzip,
#' bzip2 or xz, into a `tm_trees` object: the trees reduced to their splits
#' by the native reader, on all CPUs, without `phylo` objects in between.
#' Every distance function takes it in place of a `multiPhylo`.
#'
#' With several files the tree names are prefixed by the file's name
#' (`"run1:gen.5000"`); trees of a plain Newick file are named
#' `"<file>:<k>"`.
#'
#' @param files paths of tree files, one run each.
#' @param burnin trees dropped at the start of every file: a count (`250`)
#'   or a fraction of each file's trees (`0.25`, rounded down).
#' @param thin after the burnin, every `thin`-th tree is kept.
#' @param rooted `FALSE` compares trees as unrooted (bipartitions); `TRUE`
#'   as rooted (clades).
#' @param leaves `"same"`: every tree must have the same taxa (the error
#'   names the tree and the taxa that differ). `"common"`: every tree is
#'   pruned to the taxa all trees have. A character vector: every tree is
#'   pruned to exactly those taxa, which each tree must have. Pruning
#'   deletes the other tips and suppresses the nodes left with one child,
#'   summing the merged branch lengths.
#' @param threads CPUs to use; `NULL` takes `getOption("tesselmark.threads")`,
#'   and all CPUs when that is unset. Results are the same for any number.
#' @return A `tm_trees` object: `length()`, `names()`, `[`, `print()`;
#'   [tree_taxa()] gives its taxa.
#' @seealso [tree_dist()], [as_tm_trees()]
#' @examples
#' posterior <- system.file("extdata", "posterior.t.gz", package = "tesselmark")
#' trees <- read_trees(posterior, burnin = 0.25)
#' trees
#' names(trees)[1:3]
#' rf <- rf_dist(trees)
#' @export
read_trees <- function(files, burnin = 0, thin = 1, rooted = FALSE,
                       leaves = "same", threads = NULL) {
  if (!is.character(files) || length(files) == 0L || anyNA(files)) {
    stop("files must be the paths of one or more tree files", call. = FALSE)
  }
  if (!is.numeric(burnin) || length(burnin) != 1L || is.na(burnin) ||
      burnin < 0 || (burnin >= 1 && burnin != trunc(burnin))) {
    stop("burnin must be a count of trees or a fraction below 1, not ",
         deparse1(burnin), call. = FALSE)
  }
  if (!is.numeric(thin) || length(thin) != 1L || is.na(thin) || thin < 1 ||
      thin != trunc(thin)) {
    stop("thin must be a whole number of at least 1, not ", deparse1(thin),
         call. = FALSE)
  }
  check_flag(rooted, "rooted")
  choice <- leaf_rule(leaves)
  threads <- threads_of(threads)
  paths <- path.expand(files)
  for (k in seq_along(paths)) {
    if (dir.exists(paths[k])) {
      stop(files[k], ": is a folder, not a tree file", call. = FALSE)
    }
    if (!file.exists(paths[k])) {
      stop(files[k], ": cannot be opened: no such file", call. = FALSE)
    }
  }
  stems <- file_stems(files)
  fractional <- burnin > 0 && burnin < 1
  got <- native(.read_files(paths, stems, burnin, fractional, thin, rooted,
                            choice$rule, choice$names, threads))
  if (is.null(got$set)) {
    stop("burnin ", burnin, " leaves 0 of ", got$totals[1L], " trees in ",
         files[1L], call. = FALSE)
  }
  names <- got$names
  if (length(files) > 1L) {
    # Every name says its file; Newick trees already are "<stem>:<k>".
    stem <- stems[got$files]
    named <- startsWith(names, paste0(stem, ":")) &
      grepl("^[0-9]+$", substring(names, nchar(stem) + 2L))
    names[!named] <- paste0(stem[!named], ":", names[!named])
  }
  make_trees(got$set, unique_names(names), files = files, file = got$files,
             pruned = got$pruned)
}

#' Trees from phylo objects as a tree set
#'
#' Converts trees once, so that many distance calls on them skip the
#' conversion each call makes of a `multiPhylo`. Each tree is read from its
#' `edge` matrix, `tip.label` and `edge.length` directly.
#'
#' @param x a `multiPhylo`, a list of `phylo` objects, or one `phylo`.
#' @param rooted `FALSE` (as phangorn compares trees by default) or `TRUE`.
#' @param leaves as in [read_trees()].
#' @param lengths keep branch lengths, which the branch-length metrics need
#'   (every tree must then have `edge.length`).
#' @param threads as in [read_trees()].
#' @return A `tm_trees` object.
#' @examples
#' if (requireNamespace("ape", quietly = TRUE)) {
#'   trees <- as_tm_trees(ape::rmtree(20, 12))
#'   kf_dist(trees)
#' }
#' @export
as_tm_trees <- function(x, rooted = FALSE, leaves = "same", lengths = TRUE,
                        threads = NULL) {
  if (inherits(x, "tm_trees")) return(x)
  check_flag(rooted, "rooted")
  check_flag(lengths, "lengths")
  trees_of(x, rooted = rooted, lengths = lengths, leaves = leaf_rule(leaves),
           threads = threads_of(threads), arg = "x", call = sys.call())
}

# phylo objects (or a tm_trees, returned as it is) as a tm_trees; `arg`
# names the argument in messages.
trees_of <- function(x, rooted, lengths, leaves, threads, arg, call) {
  if (inherits(x, "tm_trees")) return(x)
  if (inherits(x, "phylo")) {
    x <- list(x)
  } else if (is.list(x) && length(x) == 0L) {
    stop(arg, " holds no trees", call. = FALSE)
  } else if (!is.list(x)) {
    stop(arg, " must be a multiPhylo, a list of phylo objects, a phylo or ",
         "a tm_trees, not ", class(x)[1L], call. = FALSE)
  }
  labels <- attr(x, "TipLabel")  # a compressed multiPhylo keeps them here
  names <- names(x)
  got <- native(.read_phylo(unclass(x), labels, names, rooted, lengths,
                            leaves$rule, leaves$names, threads, arg),
                call = call)
  if (is.null(names)) names <- paste0("tree", seq_along(x))
  make_trees(got$set, names, pruned = got$pruned)
}

make_trees <- function(set, names, files = NULL, file = NULL, pruned = NULL) {
  structure(list(set = set, index = NULL, names = names,
                 count = length(names), files = files, file = file,
                 pruned = pruned),
            class = "tm_trees")
}

# Positions of a view's trees in its set.
positions <- function(x) {
  if (is.null(x$index)) seq_len(x$count) else x$index
}

#' The taxa of a tree set
#'
#' @param x a `tm_trees` object.
#' @return The taxa every tree of `x` has (after pruning, when `x` was read
#'   with `leaves = "common"` or a list), sorted in byte order.
#' @examples
#' posterior <- system.file("extdata", "posterior.t.gz", package = "tesselmark")
#' head(tree_taxa(read_trees(posterior)))
#' @export
tree_taxa <- function(x) {
  if (!inherits(x, "tm_trees")) {
    stop("x must be a tm_trees object, not ", class(x)[1L], call. = FALSE)
  }
  native(.set_info(x$set))$taxa
}

#' @export
length.tm_trees <- function(x) {
  if (is.null(x$index)) x$count else length(x$index)
}

#' @export
names.tm_trees <- function(x) {
  if (is.null(x$index)) x$names else x$names[x$index]
}

#' @export
`[.tm_trees` <- function(x, i) {
  if (missing(i)) return(x)
  at <- positions(x)
  names(at) <- names(x)
  picked <- at[i]
  if (anyNA(picked)) {
    stop("the index names trees this set does not have (", length(x),
         " trees)", call. = FALSE)
  }
  x$index <- unname(picked)
  x
}

#' @export
`[[.tm_trees` <- function(x, i) {
  stop("a tm_trees holds its trees as splits, not as phylo objects; ",
       "x[i] gives the trees i as a tm_trees", call. = FALSE)
}

#' @export
print.tm_trees <- function(x, ...) {
  info <- native(.set_info(x$set))
  n <- length(x)
  cat(sprintf("<tm_trees> %s tree%s on %s taxa, %s, %s\n",
              format(n, big.mark = ","), if (n == 1L) "" else "s",
              format(length(info$taxa), big.mark = ","),
              if (info$rooted) "rooted" else "unrooted",
              if (info$lengths) "with branch lengths" else "without lengths"))
  if (!is.null(x$files)) {
    cat("  from ", paste(x$files, collapse = ", "), "\n", sep = "")
  }
  if (n > 0L) {
    shown <- utils::head(names(x), 3L)
    cat("  trees ", paste(shown, collapse = ", "),
        if (n > 3L) ", ..." else "", "\n", sep = "")
  }
  invisible(x)
}

# File stems, made distinct ("run1", "run1#2"), as tree names use them.
file_stems <- function(files) {
  base <- sub("\\.(gz|bz2|xz)$", "", basename(files), ignore.case = TRUE)
  stem <- sub("(.)\\.[^.]*$", "\\1", base)
  repeated <- stem %in% stem[duplicated(stem)]
  stem[repeated] <- paste0(stem[repeated], "#", which(repeated))
  stem
}
